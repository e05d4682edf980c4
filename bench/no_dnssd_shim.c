/* Preloaded into ippeveprinter by ipp_bench.py: the anchor printer refuses to start without an
 * avahi daemon, and the bench runs in a network namespace with loopback only, where nothing
 * could be announced anyway. These calls answer its DNS-SD registration with success and send
 * nothing; its IPP service, the part measured, is untouched. The poll loop and string-list
 * calls stay the real library's. */
typedef struct AvahiClient AvahiClient;
typedef struct AvahiEntryGroup AvahiEntryGroup;

static char client_token, group_token;

AvahiClient *avahi_client_new(const void *poll, int flags, void *callback, void *userdata, int *error)
{
    (void)poll; (void)flags; (void)callback; (void)userdata;
    if (error) *error = 0;
    return (AvahiClient *)&client_token;
}

const char *avahi_client_get_host_name_fqdn(AvahiClient *client) { (void)client; return "localhost"; }
int avahi_client_errno(AvahiClient *client) { (void)client; return 0; }

AvahiEntryGroup *avahi_entry_group_new(AvahiClient *client, void *callback, void *userdata)
{
    (void)client; (void)callback; (void)userdata;
    return (AvahiEntryGroup *)&group_token;
}

int avahi_entry_group_add_service_strlst(void) { return 0; }
int avahi_entry_group_add_service_subtype(void) { return 0; }
int avahi_entry_group_commit(AvahiEntryGroup *group) { (void)group; return 0; }
int avahi_entry_group_free(AvahiEntryGroup *group) { (void)group; return 0; }

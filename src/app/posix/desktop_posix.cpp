#include "app/desktop.h"

namespace sg::desktop {

// No window on Linux: the program entry runs the headless server instead.
bool available() {
    return false;
}
int run() {
    return 1;
}

}  // namespace sg::desktop

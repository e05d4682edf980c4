"""Client setup over loopback: the installer download (parsed with a PowerShell grammar,
and its batch part run by Wine's cmd.exe against a stand-in powershell.exe, since no real
PowerShell runs here) and the driver package route."""

import glob
import json
import os
import re
import shutil
import socket
import subprocess
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
NPM_TOOLS = os.environ.get("SPOOLGATE_NPM_TOOLS", os.path.join(REPO, "build", "npm-tools"))

EXTRACT = ("powershell.exe -NoProfile -ExecutionPolicy Bypass -Command \"$prefix = '#PS1# '; $lines = "
           "[System.IO.File]::ReadAllLines($env:SELF, [System.Text.Encoding]::UTF8); $ps = foreach ($line in $lines) { "
           "if ($line.StartsWith($prefix)) { $line.Substring($prefix.Length) } }; $utf8Bom = New-Object "
           "System.Text.UTF8Encoding -ArgumentList $true; [System.IO.File]::WriteAllLines($env:PS1OUT, [string[]]$ps, "
           "$utf8Bom)\"")
BATCH = [
    "@echo off", "rem Spoolgate readable installer", "setlocal", "",
    'set "SCRIPT_DIR=%~dp0"', 'set "SELF=%~f0"', 'set "PS1OUT=%TEMP%\\Spoolgate_Setup_%RANDOM%_%RANDOM%.ps1"', "",
    EXTRACT, "if errorlevel 1 (", "    echo Failed to extract embedded PowerShell script.", "    pause",
    "    exit /b 1", ")", "", 'powershell.exe -NoProfile -ExecutionPolicy Bypass -File "%PS1OUT%"',
    'set "ERR=%ERRORLEVEL%"', "", 'del "%PS1OUT%" >nul 2>nul', "", 'if not "%ERR%"=="0" (',
    "    echo Installer failed. ErrorLevel=%ERR%", "    pause", "    exit /b %ERR%", ")", "", "endlocal",
    "exit /b 0", "", "# POWERSHELL_START - plain UTF-8 PowerShell lines follow",
]
BATCH_BYTES = "".join(l + "\r\n" for l in BATCH).encode("utf-8")

# Printer names as a client's user may see them; none of them has a queue, so the record
# keeps the configured name.
NAMES = ["Office", "O'Brien", "財務部印表機", "50%PATH% & <co> \"q\" ^x|y", "n" * 200]


def _server(fx, names):
    ports = fx.free_ports(len(names) + 1)
    config = fx.config([(n, p, "raw") for n, p in zip(names, ports)], ports[-1])
    return fx.start_server(config), ports


def _script_of(body):
    """The #PS1# lines without their prefix, as the extraction keeps them."""
    text = body.decode("utf-8")
    return [l[len("#PS1# "):] for l in text.split("\r\n") if l.startswith("#PS1# ")]


def _parse_errors(paths):
    assert os.path.isdir(os.path.join(NPM_TOOLS, "node_modules", "tree-sitter-powershell")), \
        f"the PowerShell grammar is missing in {NPM_TOOLS}: run scripts/install-deps.sh"
    r = subprocess.run(["node", os.path.join(HERE, "ps_parse.mjs"), NPM_TOOLS] + paths,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    found = {}
    for line in r.stdout.splitlines():
        count, path, *where = line.split(" ")
        found[path] = (int(count), " ".join(where))
    return found


def test_installer_download_for_a_table_of_names(fx):
    server, ports = _server(fx, NAMES)
    web = ports[-1]
    scripts = []
    for i, name in enumerate(NAMES, start=1):
        status, headers, body = fx.get(web, f"/download/{i}.bat")
        assert status == 200, (name, status, body[:200])
        assert headers.get("content-type") == "application/octet-stream", headers
        disposition = headers.get("content-disposition", "")
        assert disposition.startswith("attachment;"), headers
        # The saved name keeps the printer's name, except "%", which cmd.exe would expand.
        from urllib.parse import quote
        saved = name.replace("%", "_") + f"_{ports[i - 1]}.bat"
        for c in '"*/:<>?\\|':
            saved = saved.replace(c, "_")
        assert disposition.endswith("filename*=UTF-8''" + quote(saved, safe="")), (disposition, saved)
        assert body.startswith(BATCH_BYTES), (name, body[:len(BATCH_BYTES)])
        assert not body.startswith(b"\xef\xbb\xbf")
        assert body.count(b"\n") == body.count(b"\r\n") and body.count(b"\r") == body.count(b"\r\n"), name
        lines = _script_of(body)
        assert lines[0] == "", "the first script line is the bare prefix"
        quoted = name.replace("'", "''")
        assert f"$printerName = '{quoted}'" in lines, name
        assert f"$successMessage = 'Printer queue \"{quoted}\" is ready.'" in lines, name
        assert f"$portNumber = {ports[i - 1]}" in lines, name
        # No queue, so the driver query fails and every INF of the package is tried.
        assert "$driverInfName = ''" in lines, name
        path = os.path.join(fx.target.root, f"installer_{i}.ps1")
        with open(path, "w", encoding="utf-8", newline="\r\n") as f:
            f.write("\n".join(lines))
        scripts.append(path)
    # /download/1 is too short, and there is no sixth printer.
    for path in ("/download/1", f"/download/{len(NAMES) + 1}.bat"):
        status, _, body = fx.get(web, path)
        assert (status, body) == (404, b"Not found"), (path, status, body)

    # A broken script shows that the grammar does report errors.
    broken = os.path.join(fx.target.root, "broken.ps1")
    with open(broken, "w", encoding="utf-8") as f:
        f.write("$printerName = 'O'Brien'\nif ($x) {\n")
    errors = _parse_errors(scripts + [broken])
    for path in scripts:
        assert errors[path][0] == 0, f"{path}: {errors[path]}"
    assert errors[broken][0] > 0, errors[broken]
    code, out = server.stop()
    assert code == 0, out


def test_driver_route(fx):
    if fx.name == "native":
        printer = fx.add_printer("sge2e_setup_drv", driver="Contoso Mono M404")
    else:
        printer = fx.add_printer("sge2e_setup_drv")
    server, ports = _server(fx, [printer])
    web = ports[-1]
    status, _, body = fx.get(web, "/driver/1.zip")
    assert status == 404, (status, body)
    text = body.decode("utf-8")
    if fx.name == "native":
        assert text == ("This system has no Windows printer driver store: place the driver package "
                        f"Contoso Mono M404.zip in {fx.target.host_path(server.home)} to offer it."), text
        # The package thread logged the same reason once.
        server.wait_for("Driver package skipped for Contoso Mono M404: This system has no Windows")
        # A package an administrator places beside the program is served as it is.
        package = os.path.join(server.home, "Contoso Mono M404.zip")
        with open(package, "wb") as f:
            f.write(b"PK\x05\x06" + b"\x00" * 18)
        status, headers, body = fx.get(web, "/driver/1.zip")
        assert status == 200, (status, body)
        assert headers.get("content-type") == "application/zip", headers
        assert body == b"PK\x05\x06" + b"\x00" * 18
    else:
        # Wine's queues have drivers without an INF in the registry.
        assert text, "an empty 404 body"
        server.wait_for("Driver package skipped for ")
    print(f"      /driver/ answer on {fx.name}: 404 {text}")
    # The firewall step ran before the listeners: natively it only says so; under Wine its
    # netsh answers whatever it answers, and that is logged per rule.
    if fx.name == "native":
        server.wait_for("Firewall rules are left to this system's own tools; none were changed.")
    else:
        with open(os.path.join(server.home, "config.json"), encoding="utf-8") as f:
            config = json.load(f)
        rules = [("RAW", ports[0]), ("WEB", web)]
        if config.get("enable_ipp", True):
            rules.append(("IPP", config.get("ipp_port", 631)))
        for kind, port in rules:
            _, line = server.wait_for(f"Spoolgate {kind} {port} (TCP {port})")
            assert line.split("] ", 1)[-1].startswith(("Firewall rule ready: ", "Firewall rule failed: ")), line
            print(f"      {line}")
    status, _, body = fx.get(web, "/driver/1")
    assert (status, body) == (404, b"Not found"), (status, body)
    code, out = server.stop()
    assert code == 0, out
    if fx.name == "wine":
        # Wine wrote the queue's PPD into the shared drive C when it loaded the queue.
        ppd = os.path.join(fx.target.prefix, "drive_c", "windows", "system32", "spool", "drivers", "x64", "3",
                           printer + ".ppd")
        if os.path.exists(ppd):
            os.remove(ppd)


def _run_batch(fx, bat, cwd, **env):
    full = fx.target._full_env()
    full.update(env)
    r = subprocess.run([os.path.join(REPO, "scripts", "wine-run"), "cmd.exe", "/c", fx.target.host_path(bat)],
                       cwd=cwd, env=full, input=b"\r\n\r\n\r\n", capture_output=True, timeout=120)
    return r.returncode, r.stdout.decode("utf-8", "replace")


def test_batch_part_runs_under_wine_cmd(fx):
    if fx.name != "wine":
        return
    standin = os.path.join(os.path.dirname(fx.target.exe), "standin", "powershell.exe")
    assert os.path.isfile(standin), f"{standin} is missing (built with the Windows tests)"
    # A language file whose batch texts try to run commands of their own.
    home_texts = {"installer_batch_failed": "Oops & echo INJECTED>pwned.txt (%PATH%) ErrorLevel=%ERR%"}
    name = "O'Brien & %PATH%"
    ports = fx.free_ports(2)
    config = fx.config([(name, ports[0], "raw")], ports[1])
    server = fx.start_server(config, wait=False)
    os.makedirs(os.path.join(server.home, "language"), exist_ok=True)
    with open(os.path.join(server.home, "language", "en.txt"), "w", encoding="utf-8-sig", newline="\r\n") as f:
        f.write("# test\n# test\n\n" + "".join(f"{k}={v}\n" for k, v in home_texts.items()))
    server.wait_started()
    status, _, body = fx.get(ports[1], "/download/1.bat")
    assert status == 200, (status, body[:200])
    code, out = server.stop()
    assert code == 0, out

    client = os.path.join(fx.target.root, "client")
    downloads, cwd = os.path.join(client, "Downloads"), os.path.join(client, "cwd")
    os.makedirs(downloads)
    os.makedirs(cwd)
    shutil.copyfile(standin, os.path.join(cwd, "powershell.exe"))
    bat = os.path.join(downloads, "O'Brien_setup.bat")
    with open(bat, "wb") as f:
        f.write(body)
    record = os.path.join(client, "seen.ps1")
    expected = ("\ufeff" + "".join(l + "\r\n" for l in _script_of(body))).encode("utf-8")

    code, out = _run_batch(fx, bat, cwd, STANDIN_RECORD=fx.target.host_path(record), STANDIN_EXIT="0")
    assert code == 0, (code, out)
    with open(record, "rb") as f:
        assert f.read() == expected, "the script PowerShell was given differs from the #PS1# lines"
    assert "$printerName = 'O''Brien & %PATH%'" in expected.decode("utf-8")

    os.remove(record)
    code, out = _run_batch(fx, bat, cwd, STANDIN_RECORD=fx.target.host_path(record), STANDIN_EXIT="3")
    assert code == 3, (code, out)
    assert "Oops & echo INJECTED>pwned.txt (%PATH%) ErrorLevel=3" in out, out
    assert not glob.glob(os.path.join(client, "**", "pwned.txt"), recursive=True), "the batch text ran a command"
    assert os.path.exists(record)

    code, out = _run_batch(fx, bat, cwd, STANDIN_FAIL_EXTRACT="1")
    assert code == 1, (code, out)
    assert "Failed to extract embedded PowerShell script." in out, out

    left = glob.glob(os.path.join(fx.target.temp, "Spoolgate_Setup_*.ps1"))
    assert left == [], left
    print(f"      batch part under Wine's cmd: exit 0, 3 and 1 as expected; temp left: {left}")


def _reg_import(fx, keys):
    """Writes {key: [(name, kind, value)]} into the private prefix's registry in one
    reg import (each Wine process costs about a second)."""
    def quote(text):
        return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'
    lines = ["Windows Registry Editor Version 5.00", ""]
    for key, values in keys.items():
        lines.append(f"[{key}]")
        for name, kind, value in values:
            if kind == "sz":
                lines.append(f"{quote(name)}={quote(value)}")
            elif kind == "dword":
                lines.append(f"{quote(name)}=dword:{value:08x}")
            else:  # multi: a list of strings
                data = "".join(v + "\0" for v in value) + "\0"
                lines.append(f"{quote(name)}=hex(7):" + ",".join(f"{b:02x}" for b in data.encode("utf-16-le")))
        lines.append("")
    path = os.path.join(fx.target.root, "driver.reg")
    with open(path, "wb") as f:
        f.write(b"\xff\xfe" + "\r\n".join(lines).encode("utf-16-le"))
    for attempt in range(2):
        r = subprocess.run([os.path.join(REPO, "scripts", "wine-run"), "reg", "import", fx.target.host_path(path)],
                           env=fx.target._full_env(), capture_output=True, timeout=60)
        if r.returncode == 0:
            break
        # Wine's reg has been seen to fail silently once on a machine busy with other Wine
        # tests; a second try tells that from a file it cannot import.
        print(f"    reg import: exit {r.returncode} {r.stdout!r} {r.stderr!r}; trying again", flush=True)
        time.sleep(1)
    assert r.returncode == 0, (r.returncode, r.stdout, r.stderr)


def test_driver_package_of_a_driver_installed_in_wine(fx):
    """A driver of the test's own, registered the way the spooler records drivers (the
    driver key with its files and InfPath, the files in the spooler's driver folder, the
    INF in the Windows INF folder), used by two queues."""
    if fx.name != "wine":
        return
    import zipfile
    tag = f"sge2e{os.getpid()}"
    driver = f"SG Test {tag} Driver"
    drive_c = os.path.join(fx.target.prefix, "drive_c")
    driver_dir = os.path.join(drive_c, "windows", "system32", "spool", "drivers", "x64", "3")
    inf = os.path.join(drive_c, "windows", "inf", f"oem{tag}.inf")
    files = {f"{tag}drv.dll": b"D" * 30000, f"{tag}.gpd": b"*GPDSpecVersion: \"1.0\"\r\n", f"{tag}ui.dll": b"UI",
             f"{tag}res.dll": b"RES", os.path.join(f"{tag}sub", f"{tag}res.dll"): b"RES in a subfolder"}
    written = []
    try:
        # Drive C is the project prefix's; everything written there is removed below.
        for rel, data in files.items():
            path = os.path.join(driver_dir, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
            written.append(path)
        with open(inf, "w", encoding="utf-8", newline="\r\n") as f:
            f.write(f"[Version]\nSignature=\"$Windows NT$\"\n[Models]\n\"{driver}\" = install\n")
        written.append(inf)
        base = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Print"
        keys = {base + "\\Environments\\Windows x64\\Drivers\\Version-3\\" + driver: [
            ("Driver", "sz", f"{tag}drv.dll"), ("Data File", "sz", f"{tag}.gpd"),
            ("Configuration File", "sz", f"{tag}ui.dll"),
            ("Dependent Files", "multi", [f"{tag}res.dll", f"{tag}sub\\{tag}res.dll"]),
            ("Version", "dword", 3),
            ("InfPath", "sz", f"oem{tag}.inf"),  # relative: the Windows INF folder
        ]}
        printers = []
        for suffix in ("a", "b"):
            name = fx.add_printer(f"{tag}_{suffix}")
            printers.append(name)
            # Wine keeps an existing printer key when it loads the CUPS queue of that name.
            keys[base + "\\Printers\\" + name] = [
                ("Name", "sz", name), ("Printer Driver", "sz", driver), ("Port", "sz", "CUPS:" + name),
                ("Print Processor", "sz", "winprint"), ("Datatype", "sz", "RAW")]
            written.append(os.path.join(driver_dir, name + ".ppd"))  # Wine writes it when it loads the queue
        _reg_import(fx, keys)
        server, ports = _server(fx, printers)
        web = ports[-1]
        package_name = f"{driver}.zip"
        server.wait_for(f"1 driver package(s) ready: {package_name}")
        assert server.count("driver package(s) ready") == 1 and server.count(package_name) == 1, server.output()
        assert server.count("Driver package skipped") == 0, server.output()

        expected = {"oem%s.inf" % tag, f"{tag}drv.dll", f"{tag}.gpd", f"{tag}ui.dll", f"{tag}res.dll",
                    f"{tag}res_1.dll"}
        for attempt in ("built by the package thread", "rebuilt after the file was deleted"):
            for number in (1, 2):  # both printers get the one package
                status, headers, body = fx.get(web, f"/driver/{number}.zip")
                assert status == 200, (attempt, status, body[:300])
                assert headers.get("content-type") == "application/zip", headers
                zpath = os.path.join(fx.target.root, f"pkg_{number}.zip")
                with open(zpath, "wb") as f:
                    f.write(body)
                with zipfile.ZipFile(zpath) as z:
                    assert z.testzip() is None
                    assert set(z.namelist()) == expected, (attempt, z.namelist())
                    assert z.read(f"{tag}res_1.dll") == b"RES in a subfolder"
                    assert z.read(f"{tag}drv.dll") == b"D" * 30000
                    assert all(i.flag_bits & 0x800 for i in z.infolist())
                r = subprocess.run(["unzip", "-tq", zpath], capture_output=True, text=True)
                assert r.returncode == 0, r.stdout + r.stderr
            stored = os.path.join(server.home, package_name)
            assert os.path.isfile(stored), attempt
            os.remove(stored)

        status, _, body = fx.get(web, "/download/1.bat")
        assert status == 200
        assert f"$driverInfName = 'oem{tag}.inf'" in _script_of(body), "the INF name of the driver details query"
        assert f"$requestedDriverName = '{driver}'" in _script_of(body)
        code, out = server.stop()
        assert code == 0, out
        print(f"      package of {len(expected)} files for two queues, built once, rebuilt after deletion")
    finally:
        for path in written:
            if os.path.exists(path):
                os.remove(path)
        sub = os.path.join(driver_dir, f"{tag}sub")
        if os.path.isdir(sub):
            os.rmdir(sub)


def _listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return True
    except OSError:
        return False


def test_setup_page_gives_each_printers_ipp_address(fx):
    """Each card names the address an IPP client adds its printer by: the IPP port while it
    listens, else the web port (which serves IPP too); with IPP off, none."""
    names = ["Office Laser", "財務部 R&D/2"]
    *raw, web, ipp = fx.free_ports(len(names) + 2)
    config = fx.config([(n, p, "raw") for n, p in zip(names, raw)], web, enable_ipp=True, ipp_port=ipp)
    server = fx.start_server(config)
    status, _, body = fx.get(web, "/")
    page = body.decode("utf-8")
    assert status == 200, (status, page[:300])
    access = re.search(r"Web access: ([^<]+)</span>", page).group(1)
    lan = access.rsplit(":", 1)[0] if access.endswith(f":{web}") else access
    port = ipp if _listening(ipp) else web
    found = re.findall(r'<strong>IPP address:</strong> <code class="ipp-address">([^<]+)</code>', page)
    assert found == [f"ipp://{lan}:{port}/ipp/print/{urllib.parse.quote(n, safe='')}" for n in names], found
    assert page.count("find this printer by themselves") == len(names)
    print(f"      {found[1]} (IPP port {'listening' if port == ipp else 'not listening: the web port'})")
    code, out = server.stop()
    assert code == 0, out

    config["enable_ipp"] = False
    server = fx.start_server(config)
    status, _, body = fx.get(web, "/")
    assert status == 200 and b"<h2>Office Laser</h2>" in body, (status, body[:300])
    assert b"ipp://" not in body and b"IPP address" not in body
    code, out = server.stop()
    assert code == 0, out

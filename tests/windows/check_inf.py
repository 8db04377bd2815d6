#!/usr/bin/env python3
"""Our own checker of driver/lumora.inf: the sections and keys that x64 Windows needs to install the camera's
driver from it, the service that runs lumora.sys, and the camera's hardware ID.
  check_inf.py INF    (prints each problem; exit status 1 if there is any)"""
import datetime
import re
import sys

HARDWARE_ID = r"USB\VID_F1A5&PID_058C"
SERVICE_BINARY = "lumora.sys"
ARCH = "amd64"
# The setup classes this driver could belong to, with the GUID each must come with.
KNOWN_CLASSES = {
    "usbdevice": "{88bae032-5a81-49f0-bc3d-a4ff138216d6}",
}
SPSVCINST_ASSOCSERVICE = 0x2
SYSTEM32_DRIVERS = 12
TOKEN = re.compile(r"%([^%]*)%")


def split_fields(text):
    """Comma-separated fields, commas inside quotes kept, outer quotes dropped."""
    fields, current, quoted = [], "", False
    for ch in text:
        if ch == '"':
            quoted = not quoted
        elif ch == "," and not quoted:
            fields.append(current.strip())
            current = ""
            continue
        current += ch
    fields.append(current.strip())
    return [f[1:-1] if len(f) >= 2 and f[0] == f[-1] == '"' else f for f in fields]


def strip_comment(line):
    quoted = False
    for i, ch in enumerate(line):
        if ch == '"':
            quoted = not quoted
        elif ch == ";" and not quoted:
            return line[:i]
    return line


class Inf:
    """Sections by lower-case name, each a list of (key or None, value, line number); names of sections and
    keys compare without case, as setup compares them."""

    def __init__(self, text):
        self.sections = {}
        self.problems = []
        section = None
        pending, start = "", 0
        for number, raw in enumerate(text.splitlines(), 1):
            line = strip_comment(raw).strip()
            if not pending:
                start = number
            if line.endswith("\\"):
                pending += line[:-1] + " "
                continue
            line, pending = (pending + line).strip(), ""
            if not line:
                continue
            if line.startswith("["):
                if not line.endswith("]"):
                    self.problems.append(f"line {start}: unterminated section header")
                    section = None
                    continue
                section = self.sections.setdefault(line[1:-1].strip().lower(), [])
                continue
            if section is None:
                self.problems.append(f"line {start}: entry outside any section")
                continue
            key, sep, value = line.partition("=")
            if sep:
                section.append((key.strip().strip('"'), value.strip(), start))
            else:
                section.append((None, line, start))
        self.strings = {k.lower(): split_fields(v)[0] for k, v, _ in self.sections.get("strings", []) if k}

    def has(self, name):
        return name.lower() in self.sections

    def entries(self, name):
        return self.sections.get(name.lower(), [])

    def values(self, name, key):
        """Every value of KEY in section NAME, tokens replaced."""
        return [self.resolve(v) for k, v, _ in self.entries(name) if k and k.lower() == key.lower()]

    def value(self, name, key):
        found = self.values(name, key)
        return found[0] if found else None

    def resolve(self, text):
        def replace(match):
            token = match.group(1)
            if token == "" or token.isdigit():
                return match.group(0)
            return self.strings.get(token.lower(), match.group(0))
        return TOKEN.sub(replace, text)

    def first_existing(self, base, decorations):
        for name in [f"{base}.{d}" for d in decorations] + [base]:
            if self.has(name):
                return name
        return None


def as_number(text):
    try:
        return int(split_fields(text)[0], 0)
    except ValueError:
        return None


def check_version(inf, problems):
    if not inf.has("Version"):
        problems.append("[Version] is missing")
        return
    signature = inf.value("Version", "Signature")
    if signature is None or split_fields(signature)[0].lower() != "$windows nt$":
        problems.append('[Version] Signature must be "$Windows NT$"')
    cls = inf.value("Version", "Class")
    guid = inf.value("Version", "ClassGuid")
    if not cls:
        problems.append("[Version] has no Class")
    if not guid or not re.fullmatch(r"\{[0-9A-Fa-f]{8}(-[0-9A-Fa-f]{4}){3}-[0-9A-Fa-f]{12}\}", guid):
        problems.append("[Version] ClassGuid is missing or not a GUID")
    elif cls and KNOWN_CLASSES.get(cls.lower()) != guid.lower():
        problems.append(f"[Version] ClassGuid {guid} is not the GUID of class {cls}")
    provider = inf.value("Version", "Provider")
    if not provider:
        problems.append("[Version] has no Provider")
    driver_ver = inf.value("Version", "DriverVer") or ""
    match = re.fullmatch(r"(\d\d)/(\d\d)/(\d{4})\s*,\s*(\d+)\.(\d+)\.(\d+)\.(\d+)", driver_ver)
    try:
        if not match:
            raise ValueError
        datetime.date(int(match.group(3)), int(match.group(1)), int(match.group(2)))
        if any(int(part) > 0xFFFF for part in match.groups()[3:]):
            raise ValueError
    except ValueError:
        problems.append(f"[Version] DriverVer '{driver_ver}' is not MM/DD/YYYY,w.x.y.z")
    if inf.value("Version", "PnpLockdown") != "1":
        problems.append("[Version] PnpLockdown must be 1")
    catalog = inf.value("Version", "CatalogFile")
    if not catalog or not re.fullmatch(r"[^\\/:]+\.cat", catalog, re.IGNORECASE):
        problems.append("[Version] CatalogFile must name a .cat file")


def models_sections(inf, problems):
    """The models sections the Manufacturer section names for x64."""
    if not inf.has("Manufacturer") or not inf.entries("Manufacturer"):
        problems.append("[Manufacturer] is missing or empty")
        return []
    found = []
    for key, value, line in inf.entries("Manufacturer"):
        base, *decorations = split_fields(value)
        x64 = [d for d in decorations if re.fullmatch(rf"nt{ARCH}(\..*)?", d, re.IGNORECASE)]
        if not x64:
            problems.append(f"[Manufacturer] line {line}: models {base} have no NT{ARCH} decoration")
        for decoration in x64:
            name = f"{base}.{decoration}"
            if inf.has(name):
                found.append(name)
            else:
                problems.append(f"[Manufacturer] line {line}: no models section [{name}]")
    return found


def check_models(inf, models, problems):
    """Returns the install sections of the camera's hardware ID."""
    installs = []
    hardware_ids = set()
    for name in models:
        for key, value, line in inf.entries(name):
            install, *ids = split_fields(value)
            if not key or not install or not ids:
                problems.append(f"[{name}] line {line}: want 'description = install-section, hardware-id'")
                continue
            hardware_ids.update(i.lower() for i in ids)
            section = inf.first_existing(install, [f"NT{ARCH}", "NT"])
            if section is None:
                problems.append(f"[{name}] line {line}: no install section [{install}]")
            elif HARDWARE_ID.lower() in (i.lower() for i in ids):
                installs.append(section)
    if HARDWARE_ID.lower() not in hardware_ids:
        problems.append(f"no models section lists the hardware ID {HARDWARE_ID}")
    return installs


def copied_files(inf, install, problems):
    """The files the install section copies, each with its destination directory id."""
    files = {}
    for value in inf.values(install, "CopyFiles"):
        for item in split_fields(value):
            if item.startswith("@"):
                name, section = item[1:], None
            else:
                section = item
                if not inf.has(section):
                    problems.append(f"[{install}] CopyFiles names no section [{section}]")
                    continue
            destination = inf.value("DestinationDirs", section) if section else None
            if destination is None:
                destination = inf.value("DestinationDirs", "DefaultDestDir")
            dirid = as_number(destination) if destination else None
            names = [name] if section is None else \
                [split_fields(k if k else v)[0] for k, v, _ in inf.entries(section)]
            for name in names:
                files[name.lower()] = dirid
    return files


def check_service(inf, install, copied, problems):
    services = f"{install}.Services"
    if not inf.has(services):
        problems.append(f"[{services}] is missing")
        return
    added = inf.values(services, "AddService")
    if not added:
        problems.append(f"[{services}] has no AddService")
        return
    for value in added:
        fields = split_fields(value)
        if len(fields) < 3 or not fields[0]:
            problems.append(f"[{services}] AddService wants 'name, flags, service-install-section'")
            continue
        flags = as_number(fields[1])
        if flags is None or not flags & SPSVCINST_ASSOCSERVICE:
            problems.append(f"[{services}] AddService {fields[0]} is not the device's function driver "
                            "(flag 0x2)")
        section = fields[2]
        if not inf.has(section):
            problems.append(f"[{services}] AddService names no section [{section}]")
            continue
        if as_number(inf.value(section, "ServiceType") or "") != 1:
            problems.append(f"[{section}] ServiceType must be 1 (kernel driver)")
        if as_number(inf.value(section, "StartType") or "") not in range(0, 5):
            problems.append(f"[{section}] StartType is missing or not 0 to 4")
        if as_number(inf.value(section, "ErrorControl") or "") not in range(0, 4):
            problems.append(f"[{section}] ErrorControl is missing or not 0 to 3")
        binary = inf.value(section, "ServiceBinary") or ""
        if binary.lower() != f"%{SYSTEM32_DRIVERS}%\\{SERVICE_BINARY}":
            problems.append(f"[{section}] ServiceBinary '{binary}' is not %{SYSTEM32_DRIVERS}%\\{SERVICE_BINARY}")
        elif copied.get(SERVICE_BINARY) != SYSTEM32_DRIVERS:
            problems.append(f"[{install}] does not copy {SERVICE_BINARY} to directory {SYSTEM32_DRIVERS}, "
                            "where ServiceBinary looks for it")


def check_sources(inf, copied, problems):
    names = inf.first_existing("SourceDisksNames", [ARCH])
    files = inf.first_existing("SourceDisksFiles", [ARCH])
    if names is None or not inf.entries(names):
        problems.append("[SourceDisksNames] is missing or empty")
    if files is None:
        problems.append("[SourceDisksFiles] is missing")
        return
    disks = {k for k, _, _ in inf.entries(names)} if names else set()
    listed = {}
    for key, value, line in inf.entries(files):
        listed[(key or value).lower()] = split_fields(value)[0] if key else None
    for name in sorted(copied):
        if name not in listed:
            problems.append(f"[{files}] does not list {name}")
        elif listed[name] not in disks:
            problems.append(f"[{files}] {name} is on disk '{listed[name]}', which [SourceDisksNames] lacks")


def check_strings(inf, problems):
    for name, entries in inf.sections.items():
        if name == "strings":
            continue
        for key, value, line in entries:
            for token in TOKEN.findall(f"{key or ''} {value}"):
                if token and not token.isdigit() and token.lower() not in inf.strings:
                    problems.append(f"line {line}: %{token}% is not defined in [Strings]")


def check(text):
    """Every problem found in the INF's text."""
    inf = Inf(text)
    problems = list(inf.problems)
    check_version(inf, problems)
    installs = check_models(inf, models_sections(inf, problems), problems)
    copied = {}
    for install in installs:
        found = copied_files(inf, install, problems)
        copied.update(found)
        check_service(inf, install, found, problems)
    check_sources(inf, copied, problems)
    check_strings(inf, problems)
    return problems


def check_file(path):
    try:
        with open(path, encoding="utf-8-sig") as f:
            return check(f.read())
    except (OSError, UnicodeDecodeError) as error:
        return [f"cannot read: {error}"]


def main(argv):
    if len(argv) != 2:
        print("usage: check_inf.py INF", file=sys.stderr)
        return 2
    problems = check_file(argv[1])
    for problem in problems:
        print(f"{argv[1]}: {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""Checks the Windows package as a test machine will take it: its files, lumora.sys's signature and checksum,
the image properties the loader and memory integrity insist on, its imports against our list, and the INF.
  check_package.py PACKAGE_DIR ALLOWED_IMPORTS    (a line per check; exit status 1 if any failed)"""
import os
import re
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "cmake"))
import check_inf  # noqa: E402
import pe_checksum  # noqa: E402

PACKAGE_FILES = {"lumora.sys", "lumora.inf", "lumora.exe", "lumora-test.cer"}
CERTIFICATE = "lumora-test.cer"

IMAGE_FILE_RELOCS_STRIPPED = 0x0001
DLLCHARACTERISTICS = {"HIGH_ENTROPY_VA": 0x0020, "DYNAMIC_BASE": 0x0040, "NX_COMPAT": 0x0100}
SCN_CNT_CODE = 0x00000020
SCN_MEM_DISCARDABLE = 0x02000000
SCN_MEM_EXECUTE = 0x20000000
SCN_MEM_WRITE = 0x80000000
DIR_EXPORT, DIR_IMPORT, DIR_BASERELOC, DIR_TLS = 0, 1, 5, 9
# Sections that only a C runtime or thread-local storage brings; a kernel image has neither.
RUNTIME_SECTIONS = {".tls", ".crt", ".ctors", ".dtors"}
PAGE = 0x1000


class Image:
    """The headers of a PE32+ image, and reads by RVA."""

    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        _, sections, _, _, _, optional_size, self.characteristics = struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        if struct.unpack_from("<H", data, optional)[0] != 0x20B:
            raise ValueError("not a PE32+ image")
        self.section_alignment = struct.unpack_from("<I", data, optional + 32)[0]
        self.dll_characteristics = struct.unpack_from("<H", data, optional + 70)[0]
        count = struct.unpack_from("<I", data, optional + 108)[0]
        self.directories = [struct.unpack_from("<II", data, optional + 112 + 8 * i) for i in range(min(count, 16))]
        self.directories += [(0, 0)] * (16 - len(self.directories))
        self.sections = []
        for i in range(sections):
            at = optional + optional_size + 40 * i
            name = data[at:at + 8].rstrip(b"\0").decode("ascii", "replace")
            vsize, rva, raw_size, raw_at = struct.unpack_from("<IIII", data, at + 8)
            flags = struct.unpack_from("<I", data, at + 36)[0]
            self.sections.append((name, rva, max(vsize, raw_size), raw_at, flags))

    def offset(self, rva):
        for _, start, size, raw_at, _ in self.sections:
            if start <= rva < start + size:
                return raw_at + rva - start
        raise ValueError(f"RVA {rva:#x} is in no section")

    def u32(self, rva):
        return struct.unpack_from("<I", self.data, self.offset(rva))[0]

    def u64(self, rva):
        return struct.unpack_from("<Q", self.data, self.offset(rva))[0]

    def text(self, rva):
        at = self.offset(rva)
        return self.data[at:self.data.index(b"\0", at)].decode("ascii", "replace")

    def imports(self):
        """(module, routine) pairs; an import by ordinal has routine '#N'."""
        found = []
        rva = self.directories[DIR_IMPORT][0]
        while rva and any(self.u32(rva + 4 * i) for i in range(5)):
            names, module, thunks = self.u32(rva), self.text(self.u32(rva + 12)), self.u32(rva + 16)
            entry = names or thunks
            while self.u64(entry):
                value = self.u64(entry)
                found.append((module, f"#{value & 0xFFFF}" if value >> 63 else self.text(value + 2)))
                entry += 8
            rva += 20
        return found


def read_allowed_imports(path):
    """Module (lower case) -> the routines that may be imported from it."""
    allowed, module = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("[") and line.endswith("]"):
                module = line[1:-1].lower()
                allowed[module] = set()
            elif module is None:
                raise ValueError(f"{path}: {line} is under no [module]")
            else:
                allowed[module].add(line)
    return allowed


def check_files(package, fail):
    present = set(os.listdir(package))
    if present != PACKAGE_FILES:
        fail(f"the package holds {sorted(present)}, want exactly {sorted(PACKAGE_FILES)}")
    for name in sorted(present):
        path = os.path.join(package, name)
        with open(path, "rb") as f:
            if b"PRIVATE KEY" in f.read():
                fail(f"{name} holds a private key")


def public_certificate(package, work, fail):
    """The package's certificate as PEM for osslsigncode, or None."""
    pem = os.path.join(work, "certificate.pem")
    result = subprocess.run(["openssl", "x509", "-inform", "DER", "-in", os.path.join(package, CERTIFICATE),
                             "-out", pem], capture_output=True, text=True)
    if result.returncode != 0:
        fail(f"{CERTIFICATE} is not a DER certificate: {result.stderr.strip()}")
        return None
    return pem


def check_signature_and_checksum(image_path, data, pem, fail):
    stored = pe_checksum.stored(data)
    computed = pe_checksum.compute(data)
    if stored == 0 or stored != computed:
        fail(f"PE checksum is {stored:08X}, computed over the signed file {computed:08X}")
    if pem is None:
        return
    result = subprocess.run(["osslsigncode", "verify", "-CAfile", pem, "-in", image_path],
                            capture_output=True, text=True)
    output = result.stdout + result.stderr
    if result.returncode != 0 or "Signature verification: ok" not in output:
        reasons = ["the signed digest is not the file's"] if "MISMATCH" in output else []
        reasons += [line.strip() for line in output.splitlines() if re.match(r"\s*(Error:|No signature)", line)]
        fail(f"the signature does not verify against {CERTIFICATE}: {'; '.join(reasons) or 'osslsigncode failed'}")
    # osslsigncode's own sum is an independent computation of the same checksum.
    theirs = {int(value, 16) for value in re.findall(r"PE checksum\s*:\s*([0-9A-Fa-f]{8})", output)}
    if theirs != {stored}:
        fail(f"osslsigncode reports PE checksums {sorted(f'{v:08X}' for v in theirs)}, the image holds {stored:08X}")


def check_image(image, allowed, fail):
    for name, _, _, _, flags in image.sections:
        if flags & SCN_MEM_WRITE and flags & (SCN_MEM_EXECUTE | SCN_CNT_CODE):
            kind = "discardable section" if flags & SCN_MEM_DISCARDABLE else "section"
            fail(f"{kind} {name} is writable and executable")
        if name.lower() in RUNTIME_SECTIONS:
            fail(f"section {name} belongs to a C runtime or thread-local storage")
    if image.directories[DIR_TLS] != (0, 0):
        fail("the image has a TLS directory")
    if image.section_alignment != PAGE:
        fail(f"section alignment is {image.section_alignment:#x}, want {PAGE:#x}")
    for name, bit in DLLCHARACTERISTICS.items():
        if not image.dll_characteristics & bit:
            fail(f"DllCharacteristics {image.dll_characteristics:#06x} lacks {name}")
    if image.directories[DIR_EXPORT] != (0, 0) or any(s[0] == ".edata" for s in image.sections):
        fail("the image has an export directory")
    relocations = image.directories[DIR_BASERELOC]
    if image.characteristics & IMAGE_FILE_RELOCS_STRIPPED or relocations[1] < 10 or \
            image.u32(relocations[0] + 4) < 10:
        fail("the image has no base relocations")
    foreign = {}
    for module, routine in image.imports():
        if module.lower() not in allowed:
            foreign.setdefault(module, []).append(routine)
        elif routine not in allowed[module.lower()]:
            fail(f"imports {routine} from {module}, which is not on its list")
    for module, routines in foreign.items():
        fail(f"imports {', '.join(routines)} from {module}, a module not on the list")


def check(package, allowed_imports):
    """Every failure found in the package."""
    failures = []
    fail = failures.append
    check_files(package, fail)
    with tempfile.TemporaryDirectory() as work:
        image_path = os.path.join(package, "lumora.sys")
        try:
            with open(image_path, "rb") as f:
                data = f.read()
            pem = public_certificate(package, work, fail)
            check_signature_and_checksum(image_path, data, pem, fail)
            check_image(Image(data), read_allowed_imports(allowed_imports), fail)
        except (OSError, ValueError, struct.error) as error:
            fail(f"cannot check lumora.sys: {error}")
    failures += [f"lumora.inf: {problem}" for problem in check_inf.check_file(os.path.join(package, "lumora.inf"))]
    return failures


def main(argv):
    if len(argv) != 3:
        print("usage: check_package.py PACKAGE_DIR ALLOWED_IMPORTS", file=sys.stderr)
        return 2
    failures = check(argv[1], argv[2])
    for failure in failures:
        print(f"FAIL: {failure}")
    if not failures:
        print(f"ok: {argv[1]} holds {', '.join(sorted(PACKAGE_FILES))}; lumora.sys verifies against "
              f"{CERTIFICATE}, its checksum is right, no section is writable and executable, 4 KiB sections, "
              "NX_COMPAT, DYNAMIC_BASE and HIGH_ENTROPY_VA, no exports, TLS or C runtime, base relocations, "
              "imports on the list; the INF passes")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""The package checks against copies of the built package, each broken in one way a faulty build could break
it: every check must catch its fault.
  test_check_package.py PACKAGE_DIR ALLOWED_IMPORTS"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_package  # noqa: E402
import pe_checksum  # noqa: E402  (check_package put cmake/ on the path)

PACKAGE_DIR = ALLOWED_IMPORTS = None
OTHER = {}  # a key and certificate that are not the package's, made once


def headers(data):
    """Offsets of the file header, the optional header and the section table."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    optional_size = struct.unpack_from("<H", data, pe + 20)[0]
    return pe + 4, pe + 24, pe + 24 + optional_size


def section(data, name):
    """Offset of NAME's section header."""
    _, _, table = headers(data)
    count = struct.unpack_from("<H", data, headers(data)[0] + 2)[0]
    for at in range(table, table + 40 * count, 40):
        if data[at:at + 8].rstrip(b"\0") == name:
            return at
    raise AssertionError(f"no section {name!r}")


def or_flags(name, bits):
    def edit(data):
        at = section(data, name) + 36
        struct.pack_into("<I", data, at, struct.unpack_from("<I", data, at)[0] | bits)
    return edit


def rename(old, new):
    def edit(data):
        at = section(data, old)
        data[at:at + 8] = new.ljust(8, b"\0")
    return edit


def set_u16(field, value):
    def edit(data):
        struct.pack_into("<H", data, field(data), value)
    return edit


def set_directory(index, rva_of_section):
    def edit(data):
        rva = struct.unpack_from("<I", data, section(data, rva_of_section) + 12)[0] if rva_of_section else 0
        struct.pack_into("<II", data, headers(data)[1] + 112 + 8 * index, rva, 40 if rva else 0)
    return edit


def clear_dll_characteristic(bit):
    def edit(data):
        at = headers(data)[1] + 70
        struct.pack_into("<H", data, at, struct.unpack_from("<H", data, at)[0] & ~bit)
    return edit


def in_imports(old, new):
    """Overwrites a name inside .idata: the bytes of OLD, NUL included, with NEW, which must fit."""
    def edit(data):
        at = section(data, b".idata")
        size, _, _, raw = struct.unpack_from("<IIII", data, at + 8)
        where = data.find(old, raw, raw + size)
        assert where >= 0 and len(new) <= len(old) + (1 - where % 2), f"{old!r} not found or {new!r} too long"
        data[where:where + len(new)] = new
    return edit


def flip_code_byte(data):
    _, _, _, raw = struct.unpack_from("<IIII", data, section(data, b".text") + 8)
    data[raw + 16] ^= 0xFF


def checksum_off_by_one(data):
    struct.pack_into("<I", data, pe_checksum.checksum_offset(data), pe_checksum.stored(data) + 1)


def checksum_without_certificates(data):
    # The sum as a tool computes it that stops where signing appended the certificate table.
    certificates_at = struct.unpack_from("<I", data, headers(data)[1] + 112 + 8 * 4)[0]
    assert certificates_at, "the image is not signed"
    struct.pack_into("<I", data, pe_checksum.checksum_offset(data), pe_checksum.compute(data[:certificates_at]))


def edit_image(edit, checksum=True):
    """Applies EDIT to lumora.sys; with CHECKSUM, the checksum is made right again, so only EDIT is wrong."""
    def apply(package, imports):
        path = os.path.join(package, "lumora.sys")
        with open(path, "rb") as f:
            data = bytearray(f.read())
        edit(data)
        if checksum:
            struct.pack_into("<I", data, pe_checksum.checksum_offset(data), pe_checksum.compute(data))
        with open(path, "wb") as f:
            f.write(data)
    return apply


def remove_signature(package, imports):
    path = os.path.join(package, "lumora.sys")
    subprocess.run(["osslsigncode", "remove-signature", "-in", path, "-out", path + ".unsigned"], check=True,
                   capture_output=True)
    os.replace(path + ".unsigned", path)
    edit_image(lambda data: None)(package, imports)


def other_certificate(package, imports):
    shutil.copy(OTHER["cer"], os.path.join(package, "lumora-test.cer"))


def key_in_certificate(package, imports):
    with open(os.path.join(package, "lumora-test.cer"), "ab") as out, open(OTHER["key"], "rb") as key:
        out.write(key.read())


def add_file(package, imports):
    shutil.copy(os.path.join(package, "lumora.inf"), os.path.join(package, "lumora_testbus.inf"))


def remove_exe(package, imports):
    os.remove(os.path.join(package, "lumora.exe"))


def drop_from_list(routine):
    def apply(package, imports):
        with open(imports) as f:
            lines = [line for line in f if line.strip() != routine]
        with open(imports, "w") as f:
            f.writelines(lines)
    return apply


def another_hardware_id(package, imports):
    path = os.path.join(package, "lumora.inf")
    with open(path) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(text.replace("PID_058C", "PID_058D"))


# (what is broken, how, a failure the checks must report)
BROKEN = [
    ("code changed after signing", edit_image(flip_code_byte), "signature does not verify"),
    ("the signature removed", remove_signature, "signature does not verify"),
    ("a certificate that did not sign it", other_certificate, "signature does not verify"),
    ("the checksum off by one", edit_image(checksum_off_by_one, checksum=False), "PE checksum is"),
    ("the checksum left out the certificates", edit_image(checksum_without_certificates, checksum=False),
     "PE checksum is"),
    ("osslsigncode's sum disagrees", edit_image(checksum_off_by_one, checksum=False), "osslsigncode reports"),
    ("writable code", edit_image(or_flags(b".text", check_package.SCN_MEM_WRITE)),
     "section .text is writable and executable"),
    ("a discardable INIT section writable and executable",
     edit_image(lambda d: [rename(b".data", b"INIT")(d), or_flags(b"INIT", check_package.SCN_MEM_EXECUTE |
                                                                   check_package.SCN_MEM_DISCARDABLE)(d)]),
     "discardable section INIT is writable and executable"),
    ("512-byte section alignment", edit_image(set_u16(lambda d: headers(d)[1] + 32, 0x200)), "section alignment"),
    ("no NX_COMPAT", edit_image(clear_dll_characteristic(0x100)), "lacks NX_COMPAT"),
    ("no DYNAMIC_BASE", edit_image(clear_dll_characteristic(0x40)), "lacks DYNAMIC_BASE"),
    ("no HIGH_ENTROPY_VA", edit_image(clear_dll_characteristic(0x20)), "lacks HIGH_ENTROPY_VA"),
    ("an export directory", edit_image(set_directory(check_package.DIR_EXPORT, b".rdata")), "export directory"),
    ("no relocation directory", edit_image(set_directory(check_package.DIR_BASERELOC, None)), "no base relocations"),
    ("relocations stripped", edit_image(lambda d: set_u16(lambda d: headers(d)[0] + 18, struct.unpack_from(
        "<H", d, headers(d)[0] + 18)[0] | check_package.IMAGE_FILE_RELOCS_STRIPPED)(d)), "no base relocations"),
    ("a TLS directory", edit_image(set_directory(check_package.DIR_TLS, b".rdata")), "TLS directory"),
    ("a C runtime section", edit_image(rename(b".rdata", b".CRT")), "section .CRT belongs to a C runtime"),
    ("a C runtime routine the kernel does not export", edit_image(in_imports(b"memcpy\0", b"malloc\0")),
     "imports malloc from ntoskrnl.exe, which is not on its list"),
    ("a routine only newer kernels export", edit_image(in_imports(b"ExAllocatePool\0", b"ExAllocatePool2\0")),
     "imports ExAllocatePool2 from ntoskrnl.exe"),
    ("a module not on the list", edit_image(in_imports(b"ntoskrnl.exe\0", b"msvcrt.dll\0")),
     "memset from msvcrt.dll, a module not on the list"),
    ("a routine left off the list", drop_from_list("KeSetEvent"), "imports KeSetEvent from ntoskrnl.exe"),
    ("a test-only file in the package", add_file, "the package holds"),
    ("lumora.exe missing", remove_exe, "the package holds"),
    ("a private key beside the certificate", key_in_certificate, "holds a private key"),
    ("an INF for another device", another_hardware_id, "lumora.inf: no models section lists the hardware ID"),
]


class PackageChecks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        OTHER["key"] = os.path.join(cls.work.name, "other.key")
        OTHER["cer"] = os.path.join(cls.work.name, "other.cer")
        subprocess.run(["openssl", "genpkey", "-quiet", "-algorithm", "RSA", "-out", OTHER["key"]], check=True)
        subprocess.run(["openssl", "req", "-new", "-x509", "-key", OTHER["key"], "-subj", "/CN=Someone else",
                        "-outform", "DER", "-out", OTHER["cer"]], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def broken_copy(self, breakage):
        """The failures the checks report on a copy of the package (and of the import list) broken by BREAKAGE."""
        with tempfile.TemporaryDirectory() as work:
            package = os.path.join(work, "package")
            imports = os.path.join(work, "allowed-imports.txt")
            shutil.copytree(PACKAGE_DIR, package)
            shutil.copy(ALLOWED_IMPORTS, imports)
            breakage(package, imports)
            return check_package.check(package, imports)

    def test_the_built_package_passes(self):
        self.assertEqual(self.broken_copy(lambda package, imports: None), [])

    def test_each_broken_copy_fails_for_its_fault(self):
        for what, breakage, expected in BROKEN:
            with self.subTest(what):
                failures = self.broken_copy(breakage)
                self.assertTrue(any(expected in f for f in failures), f"want '{expected}' among {failures}")


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: test_check_package.py PACKAGE_DIR ALLOWED_IMPORTS")
    ALLOWED_IMPORTS = sys.argv.pop(2)
    PACKAGE_DIR = sys.argv.pop(1)
    unittest.main()

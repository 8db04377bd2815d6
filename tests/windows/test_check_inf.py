#!/usr/bin/env python3
"""The INF checker against driver/lumora.inf and broken copies of it, each breaking one thing setup needs.
  test_check_inf.py SOURCE_DIR"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_inf  # noqa: E402

SOURCE_DIR = None

# (what is broken, text in lumora.inf, its replacement, a problem the checker must report)
BROKEN = [
    ("another signature", '"$Windows NT$"', '"$Chicago$"', "Signature"),
    ("no Class", "Class       = USBDevice\n", "", "has no Class"),
    ("the GUID of another class", "{88BAE032-5A81-49f0-BC3D-A4FF138216D6}",
     "{4d36e97d-e325-11ce-bfc1-08002be10318}", "is not the GUID of class USBDevice"),
    ("a ClassGuid without braces", "{88BAE032-5A81-49f0-BC3D-A4FF138216D6}",
     "88BAE032-5A81-49f0-BC3D-A4FF138216D6", "not a GUID"),
    ("no Provider", "Provider    = %Provider%\n", "", "has no Provider"),
    ("a month 13 in DriverVer", "DriverVer   = 12/", "DriverVer   = 13/", "DriverVer"),
    ("a three-part DriverVer version", ",1.1.0.0", ",1.1.0", "DriverVer"),
    ("PnpLockdown off", "PnpLockdown = 1", "PnpLockdown = 0", "PnpLockdown"),
    ("no CatalogFile", "CatalogFile = lumora.cat\n", "", "CatalogFile"),
    ("a catalog with a path", "CatalogFile = lumora.cat", r"CatalogFile = sub\lumora.cat", "CatalogFile"),
    ("no Manufacturer", "[Manufacturer]\n%Manufacturer% = Lumora, NTamd64\n", "", "[Manufacturer] is missing"),
    ("models for any architecture", "= Lumora, NTamd64", "= Lumora", "no NTamd64 decoration"),
    ("models for 32-bit Windows only", "= Lumora, NTamd64", "= Lumora, NTx86", "no NTamd64 decoration"),
    ("the models section missing", "[Lumora.NTamd64]", "[Lumora.NTx86]", "no models section [Lumora.NTamd64]"),
    ("another product ID", r"USB\VID_F1A5&PID_058C", r"USB\VID_F1A5&PID_058D", "hardware ID"),
    ("a models line without hardware ID", ", USB\\VID_F1A5&PID_058C", "", "want 'description"),
    ("the install section missing", "[Lumora58T_Install.NT]", "[Lumora58T_Setup.NT]", "no install section"),
    ("the services section missing", "[Lumora58T_Install.NT.Services]", "[Lumora58T_Install.Services]",
     "[Lumora58T_Install.NT.Services] is missing"),
    ("no AddService", "AddService = Lumora", "AddServices = Lumora", "has no AddService"),
    ("a service that is not the function driver", "%SPSVCINST_ASSOCSERVICE%, Lumora_Service",
     "0, Lumora_Service", "flag 0x2"),
    ("AddService naming no section", "Lumora, %SPSVCINST_ASSOCSERVICE%, Lumora_Service",
     "Lumora, %SPSVCINST_ASSOCSERVICE%, Lumora_Svc", "names no section [Lumora_Svc]"),
    ("a user-mode service type", "ServiceType   = 1", "ServiceType   = 16", "ServiceType"),
    ("no StartType", "StartType     = 3 ; SERVICE_DEMAND_START\n", "", "StartType"),
    ("an ErrorControl out of range", "ErrorControl  = 1", "ErrorControl  = 7", "ErrorControl"),
    ("the binary outside the drivers directory", r"ServiceBinary = %12%", r"ServiceBinary = %11%",
     "ServiceBinary"),
    ("another binary", r"%12%\lumora.sys", r"%12%\lumora2.sys", "ServiceBinary"),
    ("the copy going elsewhere", "DefaultDestDir = 12", "DefaultDestDir = 11",
     "does not copy lumora.sys to directory 12"),
    ("no CopyFiles", "CopyFiles = Lumora58T_CopyFiles\n", "", "does not copy lumora.sys"),
    ("CopyFiles naming no section", "CopyFiles = Lumora58T_CopyFiles", "CopyFiles = Lumora58T_Files",
     "CopyFiles names no section"),
    ("the .sys not on the source disk", "[SourceDisksFiles]\nlumora.sys = 1", "[SourceDisksFiles]\n",
     "does not list lumora.sys"),
    ("the .sys on a disk not named", "lumora.sys = 1", "lumora.sys = 2", "disk '2'"),
    ("no source disks", "[SourceDisksNames]\n1 = %DiskName%\n", "", "[SourceDisksNames] is missing"),
    ("a token not in Strings", 'DiskName               = "Lumora camera driver disk"\n', "",
     "%DiskName% is not defined"),
    ("an unterminated section header", "[Strings]", "[Strings", "unterminated"),
]

# Spellings setup accepts, which the checker must accept too.
ACCEPTED = [
    ("section names in another case", "[Lumora58T_CopyFiles]", "[LUMORA58T_copyfiles]"),
    ("a hexadecimal StartType", "StartType     = 3", "StartType     = 0x3"),
    ("models for Windows 10 and later", "= Lumora, NTamd64\n\n[Lumora.NTamd64]",
     "= Lumora, NTamd64.10.0\n\n[Lumora.NTamd64.10.0]"),
    ("a continued line", "AddService = Lumora, %SPSVCINST_ASSOCSERVICE%, Lumora_Service",
     "AddService = Lumora, \\\n    %SPSVCINST_ASSOCSERVICE%, Lumora_Service"),
    ("a semicolon inside a quoted string", '"Lumora 58T Camera"', '"Lumora 58T Camera; USB"'),
    ("an install section for x64 only", "[Lumora58T_Install.NT]\n", "[Lumora58T_Install.NTamd64]\n"
     "CopyFiles = Lumora58T_CopyFiles\n\n[Lumora58T_Install.NTamd64.Services]\n"
     "AddService = Lumora, %SPSVCINST_ASSOCSERVICE%, Lumora_Service\n\n[Lumora58T_Install.NT]\n"),
]


def edited(text, old, new):
    assert old in text, f"lumora.inf no longer holds {old!r}: update the table"
    return text.replace(old, new, 1)


class InfChecker(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.path.join(SOURCE_DIR, "driver", "lumora.inf"), encoding="utf-8-sig") as f:
            cls.inf = f.read()

    def test_our_inf_passes(self):
        self.assertEqual(check_inf.check(self.inf), [])

    def test_each_broken_copy_fails_for_its_fault(self):
        for what, old, new, expected in BROKEN:
            with self.subTest(what):
                problems = check_inf.check(edited(self.inf, old, new))
                self.assertTrue(any(expected in p for p in problems), f"want '{expected}' among {problems}")

    def test_spellings_setup_accepts_pass(self):
        for what, old, new in ACCEPTED:
            with self.subTest(what):
                self.assertEqual(check_inf.check(edited(self.inf, old, new)), [])

    def test_unreadable_file_is_a_problem(self):
        self.assertTrue(check_inf.check_file(os.path.join(SOURCE_DIR, "no-such.inf")))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: test_check_inf.py SOURCE_DIR")
    SOURCE_DIR = sys.argv.pop(1)
    unittest.main()

#!/usr/bin/python3
"""Reads back what Windows shows of demostamp.exe: the version resource, the manifest and the PE
header, straight from the file. Needs Debian's python3-pefile: run it with /usr/bin/python3.

usage: windows_exe_test.py --exe PATH --version X.Y.Z --description TEXT [unittest options]
"""
import argparse
import os
import sys
import unittest
import xml.etree.ElementTree as ElementTree

import pefile

OPTIONS = None
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # Windows 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # Windows 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # Windows 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # Windows 10 and 11
}


def resource(pe, type_id):
    """The data of the first resource of a type, whatever its name and language."""
    for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if entry.id == type_id:
            data = entry.directory.entries[0].directory.entries[0].data.struct
            return pe.get_data(data.OffsetToData, data.Size)
    return None


class WindowsExe(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = pefile.PE(OPTIONS.exe)
        with open(os.path.join(ROOT, "LICENSE")) as f:
            cls.copyright = next(line.strip() for line in f if line.startswith("Copyright"))

    def test_header_carries_the_image_version_and_no_build_time_or_symbols(self):
        major, minor = (int(part) for part in OPTIONS.version.split(".")[:2])
        optional = self.pe.OPTIONAL_HEADER
        self.assertEqual(optional.Magic, pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS, "64-bit")
        self.assertEqual((optional.MajorImageVersion, optional.MinorImageVersion), (major, minor))
        header = self.pe.FILE_HEADER
        self.assertEqual(header.TimeDateStamp, 0, "a rebuild must give the same bytes")
        self.assertEqual((header.PointerToSymbolTable, header.NumberOfSymbols), (0, 0),
                         "stripped")

    def test_version_resource(self):
        self.assertTrue(hasattr(self.pe, "VS_FIXEDFILEINFO"), "no version resource")
        fixed = self.pe.VS_FIXEDFILEINFO[0]
        self.assertEqual(fixed.Signature, 0xFEEF04BD)
        numbers = [int(part) for part in OPTIONS.version.split(".")] + [0]
        expected = ((numbers[0] << 16) | numbers[1], (numbers[2] << 16) | numbers[3])
        self.assertEqual((fixed.FileVersionMS, fixed.FileVersionLS), expected)
        self.assertEqual((fixed.ProductVersionMS, fixed.ProductVersionLS), expected)
        string_file_info = next(i for i in self.pe.FileInfo[0] if i.Key == b"StringFileInfo")
        table = string_file_info.StringTable[0]
        self.assertEqual(table.LangID.upper(), b"040904B0", "US English, Unicode")
        strings = {k.decode(): v.decode() for k, v in table.entries.items()}
        self.assertEqual(strings["FileVersion"], OPTIONS.version)
        self.assertEqual(strings["ProductVersion"], OPTIONS.version)
        self.assertEqual(strings["ProductName"], "demostamp")
        self.assertEqual(strings["FileDescription"], OPTIONS.description)
        self.assertEqual(strings["OriginalFilename"], "demostamp.exe")
        self.assertEqual(strings["LegalCopyright"], self.copyright)

    def test_manifest(self):
        data = resource(self.pe, pefile.RESOURCE_TYPE["RT_MANIFEST"])
        self.assertIsNotNone(data, "no manifest")
        root = ElementTree.fromstring(data)
        v1 = "{urn:schemas-microsoft-com:asm.v1}"
        v3 = "{urn:schemas-microsoft-com:asm.v3}"
        compatibility = "{urn:schemas-microsoft-com:compatibility.v1}"
        identity = root.find(f"{v1}assemblyIdentity")
        self.assertEqual(identity.get("name"), "demostamp")
        self.assertEqual(identity.get("version"), OPTIONS.version + ".0")
        level = root.find(f".//{v3}requestedExecutionLevel")
        self.assertEqual((level.get("level"), level.get("uiAccess")), ("asInvoker", "false"))
        ids = {os_.get("Id") for os_ in root.iter(f"{compatibility}supportedOS")}
        self.assertEqual(ids, SUPPORTED_OS)


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--description", required=True)
    OPTIONS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest])


if __name__ == "__main__":
    main()

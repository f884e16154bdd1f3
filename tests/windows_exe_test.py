#!/usr/bin/env python3
"""Reads back what Windows shows of demostamp.exe: the version resource, the manifest and the PE
header, straight from the file.

usage: windows_exe_test.py --exe PATH --version X.Y.Z --description TEXT [unittest options]
"""
import argparse
import os
import struct
import sys
import unittest
import xml.etree.ElementTree as ElementTree

OPTIONS = None
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RT_VERSION = 16
RT_MANIFEST = 24
SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # Windows 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # Windows 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # Windows 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # Windows 10 and 11
}


class PeFile:
    def __init__(self, data):
        self.data = data
        header = struct.unpack_from("<I", data, 0x3C)[0]
        assert data[header:header + 4] == b"PE\0\0", "not a PE file"
        (_, sections, self.time_date_stamp, self.symbol_table, self.symbols,
         optional_size, _) = struct.unpack_from("<HHIIIHH", data, header + 4)
        optional = header + 24
        assert struct.unpack_from("<H", data, optional)[0] == 0x20B, "not a 64-bit image"
        self.image_version = struct.unpack_from("<HH", data, optional + 44)
        self.resource_rva = struct.unpack_from("<I", data, optional + 112 + 2 * 8)[0]
        self.sections = []
        for i in range(sections):
            entry = optional + optional_size + 40 * i
            _, size, rva, raw_size, raw = struct.unpack_from("<8sIIII", data, entry)
            self.sections.append((rva, max(size, raw_size), raw))

    def at(self, rva):
        for start, size, raw in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError(f"RVA {rva:#x} lies in no section")

    def resource(self, type_id):
        """The data of the first resource of a type, whatever its name and language."""
        if not self.resource_rva:
            return None
        base = self.at(self.resource_rva)
        offset = 0
        for level in range(3):
            named, numbered = struct.unpack_from("<HH", self.data, base + offset + 12)
            entries = [struct.unpack_from("<II", self.data, base + offset + 16 + 8 * i)
                       for i in range(named + numbered)]
            if level == 0:
                entries = [e for e in entries if e[0] == type_id]
                if not entries:
                    return None
            offset = entries[0][1] & 0x7FFFFFFF
        rva, size = struct.unpack_from("<II", self.data, base + offset)
        return self.data[self.at(rva):self.at(rva) + size]


def version_info(block):
    """The VS_VERSIONINFO tree: (key, value, children) per node, strings decoded."""
    def node(offset):
        length, value_length, kind = struct.unpack_from("<HHH", block, offset)
        end_of_key = block.index(b"\0\0", offset + 6)
        while (end_of_key - offset) % 2:
            end_of_key = block.index(b"\0\0", end_of_key + 1)
        key = block[offset + 6:end_of_key].decode("utf-16-le")
        position = (end_of_key + 2 + 3) & ~3
        if kind == 1:
            value = block[position:position + 2 * value_length].decode("utf-16-le").rstrip("\0")
            position += 2 * value_length
        else:
            value = block[position:position + value_length]
            position += value_length
        children = []
        position = (position + 3) & ~3
        while position < offset + length:
            child, child_length = node(position)
            children.append(child)
            position = (position + child_length + 3) & ~3
        return (key, value, children), length

    return node(0)[0]


class WindowsExe(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(OPTIONS.exe, "rb") as f:
            cls.pe = PeFile(f.read())
        with open(os.path.join(ROOT, "LICENSE")) as f:
            cls.copyright = next(line.strip() for line in f if line.startswith("Copyright"))

    def test_header_carries_the_image_version_and_no_build_time_or_symbols(self):
        major, minor = (int(part) for part in OPTIONS.version.split(".")[:2])
        self.assertEqual(self.pe.image_version, (major, minor))
        self.assertEqual(self.pe.time_date_stamp, 0, "a rebuild must give the same bytes")
        self.assertEqual((self.pe.symbol_table, self.pe.symbols), (0, 0), "stripped")

    def test_version_resource(self):
        block = self.pe.resource(RT_VERSION)
        self.assertIsNotNone(block, "no version resource")
        key, fixed, children = version_info(block)
        self.assertEqual(key, "VS_VERSION_INFO")
        signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
        self.assertEqual(signature, 0xFEEF04BD)
        numbers = [int(part) for part in OPTIONS.version.split(".")] + [0]
        expected = ((numbers[0] << 16) | numbers[1], (numbers[2] << 16) | numbers[3])
        self.assertEqual((file_ms, file_ls), expected)
        self.assertEqual((product_ms, product_ls), expected)
        string_file_info = next(c for c in children if c[0] == "StringFileInfo")
        table = string_file_info[2][0]
        self.assertEqual(table[0].upper(), "040904B0", "US English, Unicode")
        strings = {k: v for k, v, _ in table[2]}
        self.assertEqual(strings["FileVersion"], OPTIONS.version)
        self.assertEqual(strings["ProductVersion"], OPTIONS.version)
        self.assertEqual(strings["ProductName"], "demostamp")
        self.assertEqual(strings["FileDescription"], OPTIONS.description)
        self.assertEqual(strings["OriginalFilename"], "demostamp.exe")
        self.assertEqual(strings["LegalCopyright"], self.copyright)

    def test_manifest(self):
        data = self.pe.resource(RT_MANIFEST)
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
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Reads the Windows module's PE headers: exports, imported DLLs and the version resource.

usage: check_module.py PATH_TO_DLL
"""
import sys

import pefile

EXPECTED_EXPORTS = {"GetPluginFactory", "InitDll", "ExitDll"}

EXPECTED_STRINGS = {
    "CompanyName": "Vumo Audio",
    "FileDescription": "Ombrix",
    "FileVersion": "1.0.0",
    "ProductName": "Ombrix",
    "ProductVersion": "1.0.0",
}
# US English (0x0409) with the Western code page 1252 (0x04E4).
EXPECTED_LANGUAGE_BLOCK = "040904E4"
EXPECTED_TRANSLATION = (0x0409, 1252)
EXPECTED_NUMERIC_VERSION = (1, 0, 0, 0)

# DLLs that every Windows installation has; anything else (libstdc++, libgcc, winpthread, zlib,
# libpng, libjpeg) would have to ship beside the module.
SYSTEM_DLLS = {
    "advapi32.dll", "comdlg32.dll", "d2d1.dll", "d3d11.dll", "dcomp.dll", "dwrite.dll", "dxgi.dll",
    "gdi32.dll", "imm32.dll", "kernel32.dll", "msvcrt.dll", "ole32.dll", "oleaut32.dll",
    "opengl32.dll", "rpcrt4.dll", "shell32.dll", "shlwapi.dll", "user32.dll", "version.dll",
    "wininet.dll", "winmm.dll", "ws2_32.dll", "wsock32.dll",
}


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def expect(self, ok, name, detail=""):
        if ok:
            self.passed += 1
            print(f"ok   {name}")
        else:
            self.failed += 1
            print(f"FAIL {name}" + (f": {detail}" if detail else ""))

    def equal(self, actual, expected, name):
        self.expect(actual == expected, name, f"{actual!r} instead of {expected!r}")


def split_version(most, least):
    return (most >> 16, most & 0xFFFF, least >> 16, least & 0xFFFF)


def check_headers(pe, checks):
    checks.equal(pe.FILE_HEADER.Machine, pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"], "PE: x86-64 machine")
    checks.expect(pe.is_dll(), "PE: a DLL")


def check_exports(pe, checks):
    exports = {symbol.name.decode() for symbol in getattr(pe, "DIRECTORY_ENTRY_EXPORT").symbols if symbol.name}
    checks.equal(exports, EXPECTED_EXPORTS, "exports: exactly the VST3 entry points of a Windows module")


def check_imports(pe, checks):
    imported = sorted(entry.dll.decode().lower() for entry in pe.DIRECTORY_ENTRY_IMPORT)
    foreign = [name for name in imported if name not in SYSTEM_DLLS]
    checks.expect(not foreign, "imports: system DLLs only", f"also needs {', '.join(foreign)}")


def check_version_resource(pe, checks):
    if not hasattr(pe, "VS_FIXEDFILEINFO"):
        checks.expect(False, "version resource: present")
        return
    fixed = pe.VS_FIXEDFILEINFO[0]
    checks.equal(split_version(fixed.FileVersionMS, fixed.FileVersionLS), EXPECTED_NUMERIC_VERSION,
                 "version resource: numeric file version")
    checks.equal(split_version(fixed.ProductVersionMS, fixed.ProductVersionLS), EXPECTED_NUMERIC_VERSION,
                 "version resource: numeric product version")
    checks.equal(fixed.FileType, 2, "version resource: file type is a DLL")

    tables = {}
    translations = []
    for info in pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                tables[table.LangID.decode().upper()] = {
                    key.decode(): value.decode() for key, value in table.entries.items()}
        elif info.Key == b"VarFileInfo":
            for var in info.Var:
                value = var.entry.get(b"Translation")
                if value:
                    language, codepage = (int(part, 16) for part in value.split())
                    translations.append((language, codepage))

    checks.equal(sorted(tables), [EXPECTED_LANGUAGE_BLOCK], "version resource: one string table, US English, 1252")
    strings = tables.get(EXPECTED_LANGUAGE_BLOCK, {})
    for key, expected in EXPECTED_STRINGS.items():
        checks.equal(strings.get(key), expected, f"version resource: {key}")
    checks.equal(translations, [EXPECTED_TRANSLATION], "version resource: translation")


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    checks = Checks()
    pe = pefile.PE(sys.argv[1])
    check_headers(pe, checks)
    check_exports(pe, checks)
    check_imports(pe, checks)
    check_version_resource(pe, checks)
    print(f"module resource checks (windows): {checks.passed} passed, {checks.failed} failed")
    return 0 if checks.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())

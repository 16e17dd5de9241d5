#!/usr/bin/env python3
"""The software bill of materials of a static provider binary, CycloneDX 1.5
JSON, made from what its link really took.

  sbom.py inventory --root SYSROOT --arch ARCH DEB...
      prints the inventory of Debian binary packages unpacked into SYSROOT:
      name, version, source, license (from the copyright file) and files
  sbom.py source-inventory --root PREFIX --arch ARCH --source-tree TREE
      prints the inventory of a prefix built from the Debian source package
      unpacked in TREE (its name, version and debian/copyright)
  sbom.py generate --map LINK_MAP --platform PLATFORM --version VERSION
                   [--build-dir DIR] INVENTORY...
      writes the SBOM (to --output FILE, else stdout): one component per package that an archive or object
      of the link map came from; an input that no inventory holds (a library
      of the build machine's own) is an error
  sbom.py finalize --sbom FILE --binary FILE --version VERSION --epoch SECONDS
      prints FILE for the released binary: its version, SHA-256 and time
  sbom.py check --sbom FILE --binary FILE
      fails when a version the binary states of a library in it (OpenSSL,
      libcurl, zlib) is not the one the SBOM names, or the SBOM lacks it
  sbom.py versions FILE
      prints "name version" of each component, for the release notes
"""

import argparse
import hashlib
import io
import json
import os
import re
import subprocess
import sys
import tarfile
import time
import urllib.parse
import uuid

PRODUCT = "terraform-provider-zelk"
DISTRO = "debian-12"

# Debian short license names that are SPDX identifiers under another spelling.
SPDX_IDS = {name.lower(): name for name in (
    "Apache-2.0", "MIT", "Zlib", "BSD-2-Clause", "BSD-3-Clause", "ISC", "curl", "OpenSSL",
    "X11", "BSL-1.0", "MPL-2.0", "Unicode-DFS-2016", "LGPL-2.1-or-later", "GPL-2.0-or-later",
    "GPL-3.0-or-later", "LGPL-2.1-only", "GPL-2.0-only", "GPL-3.0-only",
    "GPL-3.0-or-later WITH GCC-exception-3.1")}
GNU_SHORT = re.compile(r"^(L?GPL)-(\d(?:\.\d)?)(\+?)$", re.I)

# Copyright files that are not machine-readable (DEP-5), by source package.
PLAIN_COPYRIGHT = {
    "glibc": "LGPL-2.1-or-later",
    "c-ares": "MIT",
    "gcc-12": "GPL-3.0-or-later WITH GCC-exception-3.1",
}


def spdx(short):
    """The SPDX identifier for a Debian short license name, or None."""
    short = short.strip().split("~", 1)[0]
    if short.lower() == "expat":
        return "MIT"
    if re.match(r"^BSD-(3|C3)\b", short, re.I):
        return "BSD-3-Clause"
    m = GNU_SHORT.match(short)
    if m:
        version = m.group(2) if "." in m.group(2) else m.group(2) + ".0"
        return f"{m.group(1).upper()}-{version}-{'or-later' if m.group(3) else 'only'}"
    return SPDX_IDS.get(short.lower())


def paragraphs(text):
    out = []
    for block in re.split(r"\n\s*\n", text):
        fields, key = {}, None
        for line in block.splitlines():
            if line[:1] in (" ", "\t") and key:
                continue
            if ":" in line:
                key, value = line.split(":", 1)
                fields[key.strip().lower()] = value.strip()
        if fields:
            out.append(fields)
    return out


def license_of(copyright_text, source):
    """CycloneDX licenses for a Debian copyright file: the License of its
    `Files: *` paragraph (DEP-5), else the known license of the source."""
    short = None
    paras = paragraphs(copyright_text) if copyright_text else []
    if paras and "format" in paras[0]:
        for p in paras:
            if "files" in p and "*" in p["files"].split():
                short = p.get("license")
                break
        short = short or paras[0].get("license")
    if not short:
        short = PLAIN_COPYRIGHT.get(source)
    if not short:
        return [{"license": {"name": "see the package's copyright file"}}]
    parts = re.split(r"\s+(or|and)\s+", short, flags=re.I)
    ids = [spdx(p) for p in parts[::2]]
    if len(parts) == 1:
        return [{"license": {"id": ids[0]}}] if ids[0] and " WITH " not in ids[0] else (
            [{"expression": ids[0]}] if ids[0] else [{"license": {"name": short}}])
    if all(ids):
        joined = ids[0]
        for op, ident in zip(parts[1::2], ids[1:]):
            joined += f" {op.upper()} {ident}"
        return [{"expression": joined}]
    return [{"license": {"name": short}}]


def read_copyright(root, package):
    path = os.path.join(root, "usr/share/doc", package, "copyright")
    # The doc directory may be a relative link to another package's.
    if os.path.islink(os.path.join(root, "usr/share/doc", package)):
        target = os.readlink(os.path.join(root, "usr/share/doc", package))
        path = os.path.join(root, "usr/share/doc", os.path.basename(target), "copyright")
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def deb_field(deb, field):
    return subprocess.run(["dpkg-deb", "-f", deb, field], check=True, capture_output=True,
                          text=True).stdout.strip()


def deb_files(deb):
    tar = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], check=True, capture_output=True).stdout
    with tarfile.open(fileobj=io.BytesIO(tar)) as t:
        return sorted(m.name[2:] if m.name.startswith("./") else m.name
                      for m in t.getmembers() if not m.isdir())


def cmd_inventory(args):
    packages = []
    for deb in args.debs:
        name, version = deb_field(deb, "Package"), deb_field(deb, "Version")
        source, source_version = deb_field(deb, "Source") or name, version
        m = re.match(r"^(\S+)\s+\((.+)\)$", source)
        if m:
            source, source_version = m.group(1), m.group(2)
        packages.append({
            "name": name, "version": version, "arch": deb_field(deb, "Architecture"),
            "source": source, "source_version": source_version,
            "licenses": license_of(read_copyright(args.root, name), source),
            "files": deb_files(deb),
        })
    json.dump({"root": os.path.realpath(args.root), "arch": args.arch, "packages": packages},
              sys.stdout, indent=1)
    print()


def cmd_source_inventory(args):
    tree = args.source_tree
    with open(os.path.join(tree, "debian", "changelog"), encoding="utf-8") as f:
        m = re.match(r"^(\S+) \(([^)]+)\)", f.readline())
    source, version = m.group(1), m.group(2)
    with open(os.path.join(tree, "debian", "copyright"), encoding="utf-8", errors="replace") as f:
        licenses = license_of(f.read(), source)
    root = os.path.realpath(args.root)
    files = sorted(os.path.relpath(os.path.join(d, n), root)
                   for d, _, names in os.walk(root) for n in names)
    json.dump({"root": root, "arch": args.arch, "packages": [{
        "name": source, "version": version, "arch": "source", "source": source,
        "source_version": version, "licenses": licenses, "files": files,
        "built_for": args.arch}]}, sys.stdout, indent=1)
    print()


# An input section of an lld link map: VMA LMA SIZE ALIGN  FILE:(SECTION)
MAP_INPUT = re.compile(r"^\s*[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)\s+\d+\s+(\S.*):\(([^()]*)\)\s*$")
MEMBER = re.compile(r"^(.*)\(([^()]+)\)$")


def linked_files(map_path, build_dir):
    """{real path of each archive or object that put bytes in the binary: its members}"""
    files = {}
    with open(map_path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = MAP_INPUT.match(line)
            if not m or int(m.group(1), 16) == 0:
                continue
            path, member = m.group(2), None
            if path.startswith("<"):
                continue
            a = MEMBER.match(path)
            if a:
                path, member = a.group(1), a.group(2)
            path = os.path.realpath(os.path.join(build_dir, path))
            files.setdefault(path, set())
            if member:
                files[path].add(member)
    return files


def purl(package, arch):
    version = urllib.parse.quote(package["version"], safe=":~")
    qualifiers = [f"arch={arch}", f"distro={DISTRO}"]
    if package["source"] != package["name"]:
        qualifiers.append("upstream=" + urllib.parse.quote(package["source"], safe=""))
    return f"pkg:deb/debian/{package['name']}@{version}?{'&'.join(qualifiers)}"


def cmd_generate(args):
    inventories = []
    for path in args.inventories:
        with open(path, encoding="utf-8") as f:
            inventories.append(json.load(f))
    owners = {}
    for inv in inventories:
        root = inv["root"]
        for package in inv["packages"]:
            package["root"] = root
            for rel in package["files"]:
                owners[os.path.realpath(os.path.join(root, rel))] = (package, inv["arch"])
    own_roots = [os.path.realpath(p) + os.sep for p in (args.build_dir, args.source_dir) if p]
    used, unknown = {}, []
    for path in sorted(linked_files(args.map, args.build_dir)):
        owner = owners.get(path)
        if owner is None:
            if not any(path.startswith(r) for r in own_roots):
                unknown.append(path)
            continue
        package, arch = owner
        key = (package["name"], package["version"])
        used.setdefault(key, (package, arch, []))[2].append(os.path.basename(path))
    if unknown:
        sys.exit("sbom: the link took files that no fetched package holds (the build machine's own?):\n  "
                 + "\n  ".join(unknown))
    components = []
    for (name, version), (package, arch, linked) in sorted(used.items()):
        ref = purl(package, package["arch"] if package["arch"] != "all" else arch)
        # A sysroot keeps each package's copyright file: read the license
        # now, so that a better reading needs no new sysroot.
        text = read_copyright(package["root"], name) if package["arch"] != "source" else ""
        licenses = license_of(text, package["source"]) if text else package["licenses"]
        props = [{"name": "debian:source", "value": f"{package['source']} {package['source_version']}"},
                 {"name": "linked", "value": " ".join(sorted(set(linked)))}]
        if package["arch"] == "source":
            props.append({"name": "debian:built-for", "value": arch})
        components.append({"type": "library", "bom-ref": ref, "name": name, "version": version,
                           "purl": ref, "licenses": licenses, "properties": props})
    product = {"type": "application", "bom-ref": PRODUCT, "name": PRODUCT, "version": args.version,
               "properties": [{"name": "platform", "value": args.platform}]}
    bom = {
        "bomFormat": "CycloneDX", "specVersion": "1.5", "version": 1,
        "metadata": {"timestamp": iso(time.time()),
                     "tools": {"components": [{"type": "application", "name": "scripts/lib/sbom.py"}]},
                     "component": product},
        "components": components,
        "dependencies": [{"ref": PRODUCT, "dependsOn": [c["bom-ref"] for c in components]}],
    }
    dump(bom, args.output)


def iso(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


def dump(bom, output=None):
    bom.pop("serialNumber", None)
    body = json.dumps(bom, sort_keys=True)
    # The same content always gets the same serial number.
    bom["serialNumber"] = "urn:uuid:" + str(uuid.uuid5(uuid.NAMESPACE_URL, body))
    text = json.dumps(bom, indent=2) + "\n"
    if not output:
        sys.stdout.write(text)
        return
    with open(output + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(output + ".tmp", output)


def cmd_finalize(args):
    with open(args.sbom, encoding="utf-8") as f:
        bom = json.load(f)
    with open(args.binary, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    product = bom["metadata"]["component"]
    product["version"] = args.version
    product["hashes"] = [{"alg": "SHA-256", "content": digest}]
    bom["metadata"]["timestamp"] = iso(args.epoch)
    dump(bom)


# What a static binary says of the libraries in it, and the upstream version
# of the component each statement must equal.
SELF_REPORTS = (
    ("libssl-dev", re.compile(rb"OpenSSL (\d+\.\d+\.\d+[a-z]*) ")),
    ("curl", re.compile(rb"libcurl/(\d+\.\d+\.\d+)")),
    ("zlib1g-dev", re.compile(rb"(?:deflate|inflate) (\d+\.\d+\.\d+(?:\.\d+)?) Copyright")),
)


def upstream(version):
    version = version.split(":", 1)[-1]
    version = version.rsplit("-", 1)[0] if "-" in version else version
    return re.sub(r"[.+~](dfsg|ds)\d*$", "", version)


def cmd_check(args):
    with open(args.sbom, encoding="utf-8") as f:
        bom = json.load(f)
    with open(args.binary, "rb") as f:
        data = f.read()
    versions = {c["name"]: c["version"] for c in bom["components"]}
    problems = []
    for name, pattern in SELF_REPORTS:
        found = sorted({m.group(1).decode() for m in pattern.finditer(data)})
        listed = versions.get(name)
        if not found:
            continue
        if not listed:
            problems.append(f"the binary carries {name} {found} but the SBOM lists no {name}")
        elif found != [upstream(listed)]:
            problems.append(f"the SBOM lists {name} {listed}; the binary says {found or 'nothing'}")
    if problems:
        sys.exit("sbom: " + "; ".join(problems))


def cmd_versions(args):
    with open(args.sbom, encoding="utf-8") as f:
        bom = json.load(f)
    for c in bom["components"]:
        print(c["name"], c["version"])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("inventory")
    p.add_argument("--root", required=True)
    p.add_argument("--arch", required=True)
    p.add_argument("debs", nargs="+")
    p.set_defaults(run=cmd_inventory)
    p = sub.add_parser("source-inventory")
    p.add_argument("--root", required=True)
    p.add_argument("--arch", required=True)
    p.add_argument("--source-tree", required=True)
    p.set_defaults(run=cmd_source_inventory)
    p = sub.add_parser("generate")
    p.add_argument("--map", required=True)
    p.add_argument("--platform", required=True)
    p.add_argument("--version", required=True)
    p.add_argument("--build-dir", default=os.getcwd())
    p.add_argument("--source-dir")
    p.add_argument("--output")
    p.add_argument("inventories", nargs="+")
    p.set_defaults(run=cmd_generate)
    p = sub.add_parser("finalize")
    p.add_argument("--sbom", required=True)
    p.add_argument("--binary", required=True)
    p.add_argument("--version", required=True)
    p.add_argument("--epoch", type=int, required=True)
    p.set_defaults(run=cmd_finalize)
    p = sub.add_parser("check")
    p.add_argument("--sbom", required=True)
    p.add_argument("--binary", required=True)
    p.set_defaults(run=cmd_check)
    p = sub.add_parser("versions")
    p.add_argument("sbom")
    p.set_defaults(run=cmd_versions)
    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()

"""Writes a release's two static trees beside its files in the dist directory:

mirror/    the provider network mirror protocol, for a `network_mirror` block:
           registry.terraform.io/zelklab/zelk/{index.json, VERSION.json, zips}
registry/  the provider registry protocol as plain files, served as the root
           of an HTTPS host whose name the configuration's source carries:
           .well-known/terraform.json
           v1/providers/zelklab/zelk/versions
           v1/providers/zelklab/zelk/VERSION/download/OS/ARCH
           v1/providers/zelklab/zelk/VERSION/{zips, SHA256SUMS, SHA256SUMS.sig}

Each tree lists every version it holds, so the trees of several releases
written into one dist directory add up.

  release_trees.py --dist DIR --version V --sums NAME --key-file NAME --key-id ID ZIP...
"""

import argparse
import base64
import hashlib
import json
import os
import re
import shutil
import zipfile

MIRROR_HOST = "registry.terraform.io"
NAMESPACE = "zelklab"
TYPE = "zelk"
PROTOCOLS = ["6.0"]


def write_json(path, doc):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=2)
        f.write("\n")


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def zip_hash(path):
    """zh: the SHA-256 of the zip file, as SHA256SUMS lists it."""
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def package_hash(path):
    """h1: the Go module dirhash over the files the zip holds."""
    with zipfile.ZipFile(path) as z:
        lines = sorted(f"{hashlib.sha256(z.read(i)).hexdigest()}  {i.filename}\n"
                       for i in z.infolist() if not i.is_dir())
    return base64.b64encode(hashlib.sha256("".join(lines).encode()).digest()).decode()


def platform_of(zip_name, version):
    match = re.fullmatch(rf"terraform-provider-{TYPE}_{re.escape(version)}_([a-z0-9]+)_([a-z0-9]+)\.zip", zip_name)
    if not match:
        raise SystemExit(f"release_trees: {zip_name} is not a release zip of {version}")
    return match.group(1), match.group(2)


def version_key(version):
    """Orders semantic versions: numbers as numbers, a pre-release before its release."""
    core, _, pre = version.partition("-")
    parts = [(0, int(p), "") if p.isdigit() else (1, 0, p) for p in pre.split(".")] if pre else []
    return tuple(int(n) for n in core.split(".")), not pre, parts


def write_mirror(dist, version, zips):
    tree = os.path.join(dist, "mirror", MIRROR_HOST, NAMESPACE, TYPE)
    os.makedirs(tree, exist_ok=True)
    archives = {}
    for zip_name in zips:
        os_, arch = platform_of(zip_name, version)
        shutil.copyfile(os.path.join(dist, zip_name), os.path.join(tree, zip_name))
        path = os.path.join(tree, zip_name)
        archives[f"{os_}_{arch}"] = {"url": zip_name, "hashes": [f"h1:{package_hash(path)}", f"zh:{zip_hash(path)}"]}
    write_json(os.path.join(tree, f"{version}.json"), {"archives": archives})
    versions = sorted((n[:-len(".json")] for n in os.listdir(tree) if n.endswith(".json") and n != "index.json"),
                      key=version_key)
    write_json(os.path.join(tree, "index.json"), {"versions": {v: {} for v in versions}})


def write_registry(dist, version, zips, sums, key_file, key_id):
    root = os.path.join(dist, "registry")
    write_json(os.path.join(root, ".well-known", "terraform.json"), {"providers.v1": "/v1/providers/"})
    provider = os.path.join(root, "v1", "providers", NAMESPACE, TYPE)
    release = os.path.join(provider, version)
    shutil.rmtree(release, ignore_errors=True)
    os.makedirs(release)
    for name in (*zips, sums, sums + ".sig"):
        shutil.copyfile(os.path.join(dist, name), os.path.join(release, name))
    with open(os.path.join(dist, key_file), encoding="utf-8") as f:
        armor = f.read()
    for zip_name in zips:
        os_, arch = platform_of(zip_name, version)
        # Relative URLs resolve against this document's own URL,
        # .../VERSION/download/OS/ARCH, to files in .../VERSION/.
        write_json(os.path.join(release, "download", os_, arch), {
            "protocols": PROTOCOLS,
            "os": os_,
            "arch": arch,
            "filename": zip_name,
            "download_url": f"../../{zip_name}",
            "shasums_url": f"../../{sums}",
            "shasums_signature_url": f"../../{sums}.sig",
            "shasum": zip_hash(os.path.join(release, zip_name)),
            "signing_keys": {"gpg_public_keys": [{"key_id": key_id, "ascii_armor": armor}]},
        })

    versions = []
    held = [v for v in os.listdir(provider) if os.path.isdir(os.path.join(provider, v, "download"))]
    for v in sorted(held, key=version_key):
        downloads = os.path.join(provider, v, "download")
        platforms = []
        for os_ in sorted(os.listdir(downloads)):
            for arch in sorted(os.listdir(os.path.join(downloads, os_))):
                doc = read_json(os.path.join(downloads, os_, arch))
                platforms.append({"os": doc["os"], "arch": doc["arch"]})
        versions.append({"version": v, "protocols": PROTOCOLS, "platforms": platforms})
    write_json(os.path.join(provider, "versions"), {"versions": versions})


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dist", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--sums", required=True)
    parser.add_argument("--key-file", required=True)
    parser.add_argument("--key-id", required=True)
    parser.add_argument("zips", nargs="+")
    args = parser.parse_args()
    write_mirror(args.dist, args.version, args.zips)
    write_registry(args.dist, args.version, args.zips, args.sums, args.key_file, args.key_id)


if __name__ == "__main__":
    main()

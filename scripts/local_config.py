#!/usr/bin/python3
"""The configuration scripts/run gives the service: FILE with its database
servers and etcd endpoint replaced by the local ones.

    local_config.py FILE OUT MYSQL_URL ETCD_ENDPOINT

Whatever form FILE gives `zemra_servers` and `kx_addr` (spaces, a list over
several lines, a quoted key, or none at all), OUT names the local services;
OUT is read back and must equal FILE with just those two keys changed, else
the script fails (status 1) rather than let the service run against the
database that FILE names. A FILE that is no TOML is copied as it is: the
service reports the error and ends before it connects anywhere."""

import json, re, sys, tomllib

src, dst, mysql_url, etcd = sys.argv[1:5]
with open(src, encoding="utf-8") as f:
    text = f.read()
try:
    want = tomllib.loads(text)
except tomllib.TOMLDecodeError:
    with open(dst, "w", encoding="utf-8") as f:
        f.write(text)
    sys.exit(0)
want["zemra_servers"] = [mysql_url]
want["kx_addr"] = etcd

lines = text.splitlines(keepends=True)
key = re.compile(r"""^\s*(["']?)(zemra_servers|kx_addr)\1\s*=""")
kept, i = [], 0
while i < len(lines):
    if re.match(r"^\s*\[", lines[i]):  # the first table: no top-level key after it
        kept += lines[i:]
        break
    if key.match(lines[i]):
        # The assignment ends with the first line that completes it.
        for j in range(i, len(lines)):
            try:
                tomllib.loads("".join(lines[i:j + 1]))
                break
            except tomllib.TOMLDecodeError:
                continue
        i = j + 1
        continue
    kept.append(lines[i])
    i += 1
out = "zemra_servers = [%s]\nkx_addr = %s\n" % (json.dumps(mysql_url), json.dumps(etcd)) + "".join(kept)
try:
    same = tomllib.loads(out) == want
except tomllib.TOMLDecodeError:
    same = False
if not same:
    sys.exit("run: cannot point zemra_servers and kx_addr of %s at the local services; "
             "write them as top-level keys before the first table" % src)
with open(dst, "w", encoding="utf-8") as f:
    f.write(out)

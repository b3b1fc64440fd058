#!/usr/bin/python3
"""Writes a C++ source holding every file of a folder, Brotli-compressed.

usage: embed_assets.py INPUT_DIR OUTPUT_CPP
The generated file defines the table behind quorvel-ui/src/shell/web_assets.h.
"""
import mimetypes
import os
import subprocess
import sys

TYPES = {
    ".html": "text/html", ".js": "text/javascript", ".mjs": "text/javascript",
    ".css": "text/css", ".svg": "image/svg+xml", ".png": "image/png",
    ".ico": "image/x-icon", ".json": "application/json", ".txt": "text/plain",
    ".woff2": "font/woff2", ".webmanifest": "application/manifest+json",
}


def main():
    src, out = sys.argv[1], sys.argv[2]
    entries = []
    for root, _dirs, files in os.walk(src):
        for name in files:
            full = os.path.join(root, name)
            rel = os.path.relpath(full, src).replace(os.sep, "/")
            entries.append((rel, full))
    entries.sort()
    lines = ['#include "shell/web_assets.h"', "", "#include <array>", "", "namespace quorvel::ui {", "namespace {", ""]
    table = []
    for i, (rel, full) in enumerate(entries):
        data = subprocess.run(["brotli", "-c", "-q", "11", full], check=True, capture_output=True).stdout
        ext = os.path.splitext(rel)[1].lower()
        mime = TYPES.get(ext) or mimetypes.guess_type(rel)[0] or "application/octet-stream"
        body = ",".join(str(b) for b in data)
        lines.append(f"const unsigned char asset_{i}[] = {{{body}}};")
        table.append(f'    WebAsset{{"{rel}", "{mime}", std::string_view(reinterpret_cast<const char*>(asset_{i}), {len(data)})}},')
    lines.append("")
    lines.append(f"const std::array<WebAsset, {len(entries)}> kAssets = {{{{")
    lines.extend(table)
    lines.append("}};")
    lines += ["", "}  // namespace", "",
              "const WebAsset* find_web_asset(std::string_view path) {",
              "    for (const WebAsset& a : kAssets)",
              "        if (a.path == path) return &a;",
              "    return nullptr;",
              "}", "", "}  // namespace quorvel::ui", ""]
    text = "\n".join(lines)
    if os.path.exists(out) and open(out).read() == text:
        return
    with open(out, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Fills an index file, whose tables the program has already created, with
chunks up to a count: texts of about 300 bytes and random unit vectors of the
model's length, written straight through SQLite (as chat_latency_bench does).

usage: fill_index.py DB_PATH CHUNKS DIMENSIONS
"""
import sqlite3
import sys

import numpy as np

db_path, total, dim = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
db = sqlite3.connect(db_path)
have = db.execute("SELECT COUNT(*) FROM chunks").fetchone()[0]
rng = np.random.default_rng(42)
TAIL = "検索拡張生成の索引に格納された本文。Sample text. "
BATCH = 20000
for start in range(have, total, BATCH):
    n = min(BATCH, total - start)
    v = rng.standard_normal((n, dim)).astype(np.float32)
    v /= np.linalg.norm(v, axis=1, keepdims=True)
    rows = []
    for k in range(n):
        i = start + k
        text = f"文書 {i} の段落。"
        while len(text.encode()) < 300:
            text += TAIL
        rows.append((i, f"docs/report{i // 40}.md", i % 40, text))
    db.executemany("INSERT INTO chunks VALUES (?, 'text', ?, NULL, ?, ?, '1700000000')", rows)
    db.executemany("INSERT INTO embeddings VALUES (?, ?)",
                   ((start + k, v[k].tobytes()) for k in range(n)))
    db.commit()
db.close()

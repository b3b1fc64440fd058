#!/usr/bin/python3
"""Writes a history folder: COUNT saved conversations of 40 messages each,
plus one of LONG messages (session id 20991231_235959), in the form the
program itself writes (pretty-printed with two spaces, no line feed at the end).

usage: make_history.py HISTORY_DIR [COUNT] [LONG]
"""
import datetime
import json
import os
import sys

history_dir = sys.argv[1]
count = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
long_count = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
os.makedirs(history_dir, exist_ok=True)

QUESTION = "この資料の第3章で述べられている索引の作り方を、要点だけ箇条書きでまとめてください。"
ANSWER = ("第3章の要点は次のとおりです。\n\n"
          "| 項目 | 値 | 変化 |\n|---|---|---|\n| 文書数 | 1,234 | +15% |\n| 段落 | 876 | -3% |\n\n"
          "- 文書を 512 文字の窓に分け、前後 50 文字を重ねます。\n"
          "- 各窓を埋め込みモデルでベクトルにし、SQLite に本文と一緒に保存します。\n"
          "- 検索ではすべてのベクトルとの余弦類似度を計算し、上位を返します。\n\n"
          "The index keeps every window's text next to its vector, so that an answer can quote its sources. ") * 2


def conversation(session_id, title, n):
    start = datetime.datetime.strptime(session_id, "%Y%m%d_%H%M%S")
    messages = []
    for k in range(n):
        at = str(int((start + datetime.timedelta(seconds=5 * k)).timestamp()))
        role = "user" if k % 2 == 0 else "assistant"
        messages.append({"role": role, "content": QUESTION if role == "user" else ANSWER, "created_at": at})
    created = str(int(start.timestamp()))
    return {"id": session_id, "title": title, "summary": None, "messages": messages,
            "created_at": created, "updated_at": messages[-1]["created_at"] if messages else created}


def write(c):
    path = os.path.join(history_dir, f"{c['id']}_{c['title']}.json")
    with open(path, "w", encoding="utf-8") as f:
        f.write(json.dumps(c, ensure_ascii=False, indent=2))


base = datetime.datetime(2025, 1, 1, 9, 0, 0)
for i in range(count):
    sid = (base + datetime.timedelta(minutes=37 * i)).strftime("%Y%m%d_%H%M%S")
    write(conversation(sid, f"索引の質問 {i}", 40))
write(conversation("20991231_235959", "long conversation", long_count))

#!/usr/bin/env bash
# Installs everything, builds, and starts the application.
#
# With RAG_CONFIG set, that configuration is used as it is. Without it, a data
# folder (QUORVEL_DATA_DIR, default ~/.local/share/quorvel) gets a sample
# config.toml and a small demo embedding model on first run; point that
# config.toml at a real model and chat endpoint for real answers (README).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${QUORVEL_BUILD_DIR:-$ROOT/build}"
bash "$ROOT/scripts/install.sh"
bash "$ROOT/scripts/build.sh"

if [ -z "${RAG_CONFIG:-}" ]; then
  DATA="${QUORVEL_DATA_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/quorvel}"
  mkdir -p "$DATA"
  if [ ! -f "$DATA/demo-model/model.onnx" ]; then
    /usr/bin/python3 "$ROOT/scripts/fixtures/make_model_dir.py" "$DATA/demo-model"
  fi
  if [ ! -f "$DATA/config.toml" ]; then
    cat > "$DATA/config.toml" <<'TOML'
# Quorvel settings. Relative paths are taken from this file's folder.

[rag]
db_path = "index/rag.db"
chunk_size = 512
chunk_overlap = 64
top_k = 5
score_threshold = 0.3

[embedder]
model_type = "demo"
# A real model: a folder with model.onnx and tokenizer.json beside
# config.json, special_tokens_map.json and tokenizer_config.json.
onnx_path = "demo-model/model.onnx"
tokenizer_path = "demo-model/tokenizer.json"
doc_prefix = "passage: "
query_prefix = "query: "
embed_batch_size = 32

[llm]
# Any server that speaks the OpenAI chat-completions protocol.
base_url = "http://127.0.0.1:8080/v1"
model = "local-model"
api_key = "none"

[conversation]
max_history_turns = 10
summary_keep_recent = 3
auto_save_summary = false
summary_dir = "summaries"
history_dir = "history"
TOML
  fi
  export RAG_CONFIG="$DATA/config.toml"
  cat <<MSG
quorvel: using the sample configuration $RAG_CONFIG
quorvel: it holds a small demo embedding model with random weights: searches run but
quorvel: find nothing meaningful, and answers need a chat endpoint at the configured
quorvel: base_url. Edit that file to use a real embedding model and a model server.
MSG
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "quorvel: no display found; starting under a virtual display (xvfb-run)" >&2
  exec xvfb-run -a "$BUILD/quorvel-ui/quorvel" "$@"
fi
exec "$BUILD/quorvel-ui/quorvel" "$@"

# Sourced by the other scripts: puts the project's own Node.js first on PATH
# when install.sh had to install one (third_party/node), so that the build,
# the tests and every script run the same node and npm.
QUORVEL_NODE_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/third_party/node"
if [ -x "$QUORVEL_NODE_DIR/bin/node" ]; then
  export PATH="$QUORVEL_NODE_DIR/bin:$PATH"
fi

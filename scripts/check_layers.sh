#!/usr/bin/env bash
# Holds the includes of src/ against the layering: fails on an include cycle
# between folders, and (given the build's layers.txt, written by CMake) on an
# include of a folder whose library the including folder does not link.
# Prints each offending include as file:line.
#   scripts/check_layers.sh [build/layers.txt]
set -euo pipefail
cd "$(dirname "$0")/.."
layers_file="${1:-build/layers.txt}"
[ -f "$layers_file" ] || layers_file=/dev/null

# One line per cross-folder include: "<from> <to> <file>:<line>".
edges="$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[a-z_]+/' src --include='*.cpp' --include='*.hpp' |
  awk -F: '{
    split($1, parts, "/"); if (length(parts) < 3) next  # src/main.cpp and the like sit above every layer
    from = parts[2]
    match($0, /"[a-z_]+\//); to = substr($0, RSTART + 1, RLENGTH - 2)
    if (from != to) print from, to, $1 ":" $2
  }')"

awk -v layers_file="$layers_file" '
  BEGIN {
    while ((getline line < layers_file) > 0) {
      split(line, kv, ":"); folder = kv[1]; declared[folder] = 1
      n = split(kv[2], deps, " ")
      for (i = 1; i <= n; i++) links[folder, deps[i]] = 1
    }
  }
  {
    from = $1; to = $2; where = $3
    if (!((from, to) in first)) { first[from, to] = where; adj[from] = adj[from] " " to }
    nodes[from] = 1; nodes[to] = 1
  }
  # Whether `from` links `to`, directly or through the layers it links.
  function reaches(from, to,    key, parts) {
    if ((from, to) in links) return 1
    if ((from, to) in reach_memo) return reach_memo[from, to]
    reach_memo[from, to] = 0
    for (key in links) {
      split(key, parts, SUBSEP)
      if (parts[1] == from && reaches(parts[2], to)) { reach_memo[from, to] = 1; return 1 }
    }
    return 0
  }
  function visit(node,    n, i, next_nodes, nxt, j, path) {
    state[node] = 1; stack[++depth] = node
    n = split(adj[node], next_nodes, " ")
    for (i = 1; i <= n; i++) {
      nxt = next_nodes[i]
      if (state[nxt] == 1) {
        print "include cycle between folders:" > "/dev/stderr"
        for (j = 1; j <= depth; j++) if (stack[j] == nxt) break
        for (; j <= depth; j++) {
          to = (j < depth) ? stack[j + 1] : nxt
          print "  " stack[j] " -> " to "  (" first[stack[j], to] ")" > "/dev/stderr"
        }
        failed = 1
      } else if (state[nxt] == 0) {
        visit(nxt)
      }
    }
    depth--; state[node] = 2
  }
  END {
    for (node in nodes) if (state[node] == 0) visit(node)
    for (key in first) {
      split(key, pair, SUBSEP)
      if (!(pair[1] in declared)) continue
      if (!reaches(pair[1], pair[2])) {
        print "layer " pair[1] " includes " pair[2] " without linking it: " first[key] > "/dev/stderr"
        failed = 1
      }
    }
    if (failed) exit 1
  }
' <<<"$edges"
echo "layers: no include cycle, every include follows the link order"

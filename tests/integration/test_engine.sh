# Sourced by the shell tests that run the test Engine (tests/engine/engine_server.py) inside a
# keepalived sandbox. start_test_engine serves the containers of /tmp/containers.json on
# /tmp/engine.sock, logging each request to /tmp/engine.jsonl, and returns once it listens; the
# Engine runs in the background until the sandbox ends. It fails the test (the caller's fail)
# when the Engine does not start within 10 s.
start_test_engine() {
  local python=python3 i
  [ -x /usr/bin/python3 ] && python=/usr/bin/python3
  "$python" "$ZORVANE_SOURCE_DIR/tests/engine/engine_server.py" --unix /tmp/engine.sock \
    --containers /tmp/containers.json --log /tmp/engine.jsonl --ready /tmp/engine.ready &
  for i in $(seq 200); do
    [ -e /tmp/engine.ready ] && return 0
    sleep 0.05
  done
  fail "the engine server did not start"
}

// Test support: a stand-in for keepalived, as a script to write into a file called
// keepalived (so that its processes are called keepalived too).
#pragma once

namespace zorvane::access::testing {

// A stand-in for keepalived: a program called keepalived that answers -v and --signum like
// keepalived 2.2.7 and, run with "MODE DIR [PIDFILE]", is a main process with keepalived's
// children, which writes its process id to PIDFILE (through a rename) once they run:
//   daemon  a VRRP child, which writes its dumps to DIR on SIGUSR1 (data), SIGUSR2 (stats) and
//           signal 36 (JSON) the way keepalived does: a fresh file renamed onto the name, then
//           written and closed. The instance in each dump is named after the number of times
//           that dump was written (VI_1, VI_2, ...);
//   idle    a VRRP child that runs no instance: its data and stats dumps hold none, and it
//           writes no JSON dump, as keepalived's does then;
//   mute    a VRRP child that takes the signals and writes nothing;
//   bfd     a child that takes SIGUSR1 only and ignores the others, as keepalived's BFD and
//           checkers processes do: no VRRP process;
//   alone   no child: keepalived with nothing to run.
// The main process passes the three signals on to its child, as keepalived's does, on SIGUSR1
// writes keepalived_parent.data as keepalived's does, and notes every signal it gets in the
// file "signals" beside DIR.
inline constexpr const char* kKeepalivedStandIn = R"PY(#!/usr/bin/python3
import ctypes, os, signal, sys
answers = {"--signum=DATA": "10", "--signum=STATS": "12", "--signum=JSON": "36"}
if sys.argv[1] == "-v":
    sys.stderr.write("Keepalived v2.2.7 (01/16,2022)\n")
    sys.exit(0)
if "=".join(sys.argv[1:3]) in answers:  # --signum=DATA, or --signum DATA
    print(answers["=".join(sys.argv[1:3])])
    sys.exit(0)
if sys.argv[1].startswith("-"):
    sys.exit(1)
mode, directory = sys.argv[1], sys.argv[2]
pid_file = sys.argv[3] if len(sys.argv) > 3 else None
counts = {}
def dump(name):
    if mode == "idle" and name == "keepalived.json":
        return
    n = counts[name] = counts.get(name, 0) + 1
    path = os.path.join(directory, name)
    f = open(path + ".tmp", "w")
    os.rename(path + ".tmp", path)
    if mode == "idle" and name in ("keepalived.data", "keepalived.stats"):
        if name == "keepalived.data":
            f.write("------< VRRP Topology >------\n")
    elif name == "keepalived.data":
        f.write("------< VRRP Topology >------\n VRRP Instance = VI_%d\n   State = MASTER\n"
                "   Wanted State = MASTER\n   Interface = va\n   Virtual Router ID = 51\n"
                "   Gratuitous ARP delay = 5\n" % n)
    elif name == "keepalived.stats":
        f.write("VRRP Instance: VI_%d\n  Advertisements:\n    Received: %d\n    Sent: 7\n" % (n, n))
    elif name == "keepalived.json":
        f.write('[{"data":{"iname":"VI_%d","state":2,"vrid":51},"stats":{}}]\n' % n)
    else:
        f.write("------< Global definitions >------\n")
    f.close()
def serve():
    # signal.pause() would miss a signal that comes just before it: the handler's byte in the
    # wake-up pipe ends the read instead.
    wake, woken = os.pipe()
    os.set_blocking(woken, False)
    signal.set_wakeup_fd(woken)
    while True:
        os.read(wake, 512)
files = {signal.SIGUSR1: "keepalived.data", signal.SIGUSR2: "keepalived.stats",
         signal.SIGRTMIN + 2: "keepalived.json"}
child = 0
def pass_on(signum, _):
    try:
        with open(os.path.join(directory, "..", "signals"), "a") as trace:
            trace.write("%d\n" % signum)
    except OSError:
        pass
    if child:
        os.kill(child, signum)
    if signum == signal.SIGUSR1:
        dump("keepalived_parent.data")
for signum in files:
    signal.signal(signum, pass_on)
main = os.getpid()
child_ready, child_set = os.pipe()
if mode != "alone":
    child = os.fork()
if child == 0 and mode != "alone":
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG: it ends with the main process
    if os.getppid() != main:
        sys.exit(0)
    for signum, name in files.items():
        if mode in ("daemon", "idle"):
            signal.signal(signum, lambda s, _, name=name: dump(name))
        elif mode == "mute" or signum == signal.SIGUSR1:
            signal.signal(signum, lambda s, _: None)
        else:
            signal.signal(signum, signal.SIG_IGN)
    os.write(child_set, b"x")
    serve()
if child:
    os.read(child_ready, 1)  # the child handles its signals: the main process may pass them on
if pid_file:
    with open(pid_file + ".tmp", "w") as f:
        f.write("%d\n" % main)
    os.rename(pid_file + ".tmp", pid_file)
print("ready", flush=True)
serve()
)PY";

}  // namespace zorvane::access::testing

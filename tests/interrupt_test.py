"""Ctrl-C stops long work promptly and leaves what was stored unchanged.

Each case runs in a child process: it sets up and starts the long call with a one-shot timer
armed right before it. Python runs signal handlers only where the call looks at pending signals
(or after it returns), so the timer's handler runs at the call's first check, and there it raises
a real SIGINT at the process. So the SIGINT lands while the work runs on any machine, fast or
slow, idle or loaded, and a call that ends before its first check is reported as such instead of
passing.
"""

import os
import subprocess
import sys
import textwrap

import pytest

SETUP = """
import collections, functools, operator, os, signal, sys, time
from morvane import ECCs, Evaluator, Gate, IdentityProver, RawECCs
# Python's own Ctrl-C handler, also where the test runner was started with SIGINT ignored (in the
# background of a non-interactive shell, say), which the child would inherit.
signal.signal(signal.SIGINT, signal.default_int_handler)
h, t, cx = Gate.from_name("h"), Gate.from_name("t"), Gate.from_name("cx")
"""

# Each case: its setup, the long call as a function and its arguments, and what must hold after.
CASES = {
    # A search that runs for many seconds; nothing is stored before it ends, and the next search
    # works.
    "generate": (
        "pass",
        "RawECCs.generate, Evaluator(3), [h, t, cx], 10",
        "print('after', len(RawECCs.generate(Evaluator(2), [h, cx], 2)[0].simplify().to_list()) > 1)",
    ),
    # Simplifying a large map: the map is unchanged afterwards.
    "simplify": (
        "raw = RawECCs.generate(Evaluator(3), [h, t, cx], 8)[0]\n"
        "before = raw.simplify().to_list()[::1000]",
        "raw.simplify",
        "print('after', raw.simplify().to_list()[::1000] == before)",
    ),
    # A cross-check on the worker pool: the calling thread looks at signals between its items.
    "check_identity_subset": (
        "e = Evaluator(3)\n"
        "small = RawECCs.generate(e, [h, t, cx], 7)[0]\n"
        "large = RawECCs.generate(e, [h, t, cx], 8)[0]\n"
        "before = str(large.find_equivalents(e, [t(0), t(0), cx(0, 1)]))",
        "small.check_identity_subset, large, e",
        "print('after', str(large.find_equivalents(e, [t(0), t(0), cx(0, 1)])) == before)",
    ),
    # Building a prover from 19465 classes: nothing is returned, and the class collection it was
    # built from is unchanged.
    "build_from_eccs": (
        "eccs = RawECCs.generate(Evaluator(2), [h, t, cx], 7)[0].simplify()\n"
        "before = eccs.to_list()",
        "IdentityProver.build_from_eccs, eccs",
        "print('after', eccs.to_list() == before)",
    ),
    # The re-check of a collection on 18 qubits: 400 classes of two 10-gate circuits, a few
    # milliseconds each. The collection is unchanged afterwards.
    "check": (
        "import tempfile\n"
        "circuit = bytes([10]) + bytes([1, ord('h'), 0, 255]) * 10 + bytes([0])\n"
        "path = os.path.join(tempfile.mkdtemp(), 'wide.eccs')\n"
        "open(path, 'wb').write(bytes([0x90, 0x03]) + (bytes([2]) + circuit * 2) * 400 + bytes([18]))\n"
        "eccs = ECCs.from_postcard(path)\n"
        "before = eccs.to_list()",
        "eccs.check",
        "print('after', eccs.to_list() == before)",
    ),
    # Building a prover from one class of 3280 identities (each up to seven of h h, x x, z z):
    # its keys' rules refer to its circuits, and the build looks at signals between its steps.
    "build_from_eccs_one_large_class": (
        "import itertools, os, tempfile\n"
        "def instr(g):\n"
        "    return bytes([1, ord(g), 0, 255])\n"
        "words = [b''.join(instr(g) * 2 for g in w) for k in range(8) for w in itertools.product('hxz', repeat=k)]\n"
        "body = b''.join(bytes([len(w) // 4]) + w + bytes([0x80, 0x80, 0x80, 0x08]) for w in words)\n"
        "path = os.path.join(tempfile.mkdtemp(), 'large.eccs')\n"
        "open(path, 'wb').write(bytes([1, 0xD0, 0x19]) + body + bytes([1]))\n"
        "eccs = ECCs.from_postcard(path)\n"
        "before = eccs.to_list()",
        "IdentityProver.build_from_eccs, eccs",
        "print('after', eccs.to_list() == before)",
    ),
    # Canonical forms of long circuits: one form runs for far longer than a second. The circuit
    # is unchanged afterwards.
    "rotate_representative": (
        "import random\n"
        "from morvane import Circ, Instr\n"
        "rng = random.Random(1)\n"
        "def gate():\n"
        "    a, b = rng.sample(range(8), 2)\n"
        "    return rng.choice([h(a), t(a), cx(a, b)])\n"
        "c = Circ([gate() for _ in range(2000)], list(range(8)))\n"
        "ident = c + c.inverse()\n"
        "before = str(ident)",
        "ident.rotate_representative",
        "print('after', str(ident) == before)",
    ),
    "representative": (
        "import random\n"
        "from morvane import Circ, Instr\n"
        "rng = random.Random(1)\n"
        "c = Circ([rng.choice([h(q), t(q), cx(q, (q + 1) % 8)]) for q in rng.choices(range(8), k=1000)])\n"
        "for _ in range(12):\n"
        "    c = c + c\n"
        "before = len(c)",
        "c.representative",
        "print('after', len(c) == before)",
    ),
}

# The steps around the call are C functions run by C code (map, deque), so no handler can run
# between arming the timer and entering the call, nor between its return and the entry after it:
# a handler that finds fewer than three entries in `done` runs inside the call.
CHILD = """
{setup}
done = []
def on_alarm(signum, frame):
    if len(done) > 2:  # after the call's return: it ended before its first check
        return
    print("signalled", time.monotonic(), flush=True)
    os.kill(os.getpid(), signal.SIGINT)
signal.signal(signal.SIGALRM, on_alarm)
steps = [time.monotonic, functools.partial(signal.setitimer, signal.ITIMER_REAL, 0.001),
         functools.partial({call}), time.monotonic]
print("calling", flush=True)
try:
    collections.deque(map(done.append, map(operator.call, steps)), maxlen=0)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
else:
    signal.setitimer(signal.ITIMER_REAL, 0)
    print("finished", done[3] - done[0], flush=True)
{after}
"""


def run_interrupted(setup, call, after):
    code = SETUP + textwrap.dedent(CHILD.format(setup=setup, call=call, after=after))
    # The timeout only guards against a call that the signal does not end: setting up and
    # running a case take seconds (up to 20 s under the sanitizers on one core).
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600,
                          env={**os.environ, "PYTHONPATH": ":".join(sys.path)})
    return done.stdout, done.stderr


@pytest.mark.parametrize("name", list(CASES))
def test_ctrl_c_stops_long_work_within_a_second(name):
    out, err = run_interrupted(*CASES[name])
    lines = dict(line.split(" ", 1) for line in out.splitlines() if " " in line)
    assert "calling" in out.splitlines(), "the child ended before the long call: " + out + err
    if "finished" in lines and "signalled" not in lines:
        pytest.fail(f"the call ended ({lines['finished']} s) without looking at pending signals: it has no check, "
                    "or too little work to reach one")
    assert "interrupted" in lines, out + err
    # KeyboardInterrupt follows the SIGINT within a second. The time to the first check is not
    # bounded: it is how long the call's first steps take, which depends on the machine.
    assert float(lines["interrupted"]) - float(lines["signalled"]) < 1.0, out
    assert lines["after"] == "True", out + err


# A class file no build accepts: one class of the 3000 shortest words over {h, t} on 1 qubit, which
# are not all equal. The build's class step checks it on a worker while the calling thread polls
# for signals, so a Ctrl-C and the class's stop meet in one parallel step. In "mixed", 22 good
# classes follow it: the calling thread checks those, polling before each, while a worker checks
# the bad one, so the interrupt lands at later polls too.
NOT_ONE_CLASS = """
import collections, ctypes, functools, itertools, operator, os, signal, sys, tempfile, time
from morvane import ECCs, Evaluator, Gate, IdentityProver, RawECCs
h, t = Gate.from_name("h"), Gate.from_name("t")

def varint(n):
    out = b""
    while n >= 0x80:
        out += bytes([n & 0x7F | 0x80])
        n >>= 7
    return out + bytes([n])

words = [w for k in range(1, 12) for w in itertools.product("ht", repeat=k)][:3000]
bad_class = varint(len(words)) + b"".join(
    bytes([len(w)]) + b"".join(bytes([1, ord(g), 0, 255]) for g in w) + bytes([0x80, 0x80, 0x80, 0x08]) for w in words)
directory = tempfile.mkdtemp()
good = RawECCs.generate(Evaluator(1), [h, t], 3)[0].simplify()
good.dump_postcard(os.path.join(directory, "good.eccs"))
good_bytes = open(os.path.join(directory, "good.eccs"), "rb").read()
assert good_bytes[0] < 0x80 and good_bytes[-1] == 1  # one-byte count, 1 qubit
count, body = (1 + good_bytes[0], bad_class + good_bytes[1:-1]) if sys.argv[1] == "mixed" else (1, bad_class)
path = os.path.join(directory, "bad.eccs")
open(path, "wb").write(varint(count) + body + bytes([1]))
eccs = ECCs.from_postcard(path)
before = eccs.to_list()

# The build's k-th look at pending signals finds a SIGINT there. Python runs a handler at the next
# look after its signal arrives; a handler that sends a signal through the C library, not os.kill
# (which runs the handlers itself), leaves it for the next look. So SIGALRM counts the looks, and
# the SIGINT is sent one look before the k-th (for the first, right before the call, with no Python
# code between the two).
libc = ctypes.CDLL(None)
polls = int(sys.argv[2])
looks, ended, raised_at = [], [], []
def on_alarm(signum, frame):
    if ended:
        return
    looks.append(1)
    libc.kill(os.getpid(), signal.SIGINT if len(looks) == polls - 1 else signal.SIGALRM)
def on_int(signum, frame):
    if not ended:
        raised_at.append(time.monotonic())
        raise KeyboardInterrupt
signal.signal(signal.SIGALRM, on_alarm)
signal.signal(signal.SIGINT, on_int)
print("calling", flush=True)
try:
    steps = [functools.partial(libc.kill, os.getpid(), signal.SIGINT if polls == 1 else signal.SIGALRM),
             functools.partial(IdentityProver.build_from_eccs, eccs)]
    collections.deque(map(operator.call, steps), maxlen=0)
except KeyboardInterrupt:
    ended.append(time.monotonic())
    print("interrupted", ended[0] - raised_at[0], flush=True)
    print("looks", len(looks) + 1, flush=True)
except BaseException as e:
    ended.append(time.monotonic())
    print("raised", type(e).__name__, flush=True)
else:
    ended.append(time.monotonic())
    print("finished", flush=True)
# The objects and the pool still work.
good_prover = IdentityProver.build_from_eccs(good)
print("after", eccs.to_list() == before and len(good_prover.get_assumed()) > 0, flush=True)
"""


@pytest.mark.parametrize("threads", [2, 8, 16])
@pytest.mark.parametrize("classes, poll", [("one", 1), ("mixed", 1), ("mixed", 2), ("mixed", 5)])
def test_ctrl_c_beside_a_failing_item_never_hangs(classes, poll, threads):
    env = {**os.environ, "PYTHONPATH": ":".join(sys.path), "RAYON_NUM_THREADS": str(threads)}
    try:
        done = subprocess.run([sys.executable, "-c", NOT_ONE_CLASS, classes, str(poll)], capture_output=True,
                              text=True, timeout=60, env=env)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the interrupted build hung: {e.stdout!r} {e.stderr!r}")
    lines = dict(line.split(" ", 1) for line in done.stdout.splitlines() if " " in line)
    assert done.returncode == 0, done.stdout + done.stderr
    # The interrupt wins, or the class's stop when it came before the interrupt.
    assert "interrupted" in lines or lines.get("raised") == "PanicException", done.stdout + done.stderr
    if "interrupted" in lines:
        assert int(lines["looks"]) == poll, done.stdout
        assert float(lines["interrupted"]) < 1.0, done.stdout
    assert lines["after"] == "True", done.stdout + done.stderr

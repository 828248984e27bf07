"""The command line run as a separate process, and reading what it printed."""

import json
import os
import pty
import subprocess
import sys
import textwrap

# Runs the command line as `python -m phasemerge` does, after making the listed modules
# unimportable (as if not installed) and, given a headroom in MiB, once the interpreter's
# own address space plus that headroom is all that it may take.
CLI_RUNNER = textwrap.dedent(
    """
    import json, resource, runpy, sys
    blocked, headroom = json.loads(sys.argv[1]), json.loads(sys.argv[2])
    for name in blocked:
        sys.modules[name] = None
    if headroom is not None:
        import numpy, phasemerge.cli, phasemerge.engine
        phasemerge.engine.load()  # the compiled engine, loaded before the limit
        with open("/proc/self/status") as status:
            size = next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize"))
        hard = resource.getrlimit(resource.RLIMIT_AS)[1]
        resource.setrlimit(resource.RLIMIT_AS, (size + headroom * 2**20, hard))
    sys.argv = ["phasemerge"] + sys.argv[3:]
    runpy.run_module("phasemerge", run_name="__main__", alter_sys=True)
    """)


def run_cli(folder, arguments, blocked=(), headroom=None):
    """The command line run in ``folder`` as a separate process."""
    if not blocked and headroom is None:
        command = [sys.executable, "-m", "phasemerge"]
    else:
        command = [sys.executable, "-c", CLI_RUNNER, json.dumps(list(blocked)),
                   json.dumps(headroom)]
    environment = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    return subprocess.run(command + [str(a) for a in arguments], capture_output=True,
                          text=True, cwd=folder, env=environment, timeout=120)


def one_error_line(run):
    """The single ``phasemerge: error:`` line of a run, checking there is no traceback."""
    assert "Traceback" not in run.stderr, run.stderr
    errors = [line for line in run.stderr.splitlines() if "error:" in line]
    assert len(errors) == 1 and errors[0].startswith("phasemerge"), run.stderr
    return errors[0]


def warning_lines(run):
    """The ``phasemerge: warning:`` lines of a run, checking no Python warning leaked."""
    assert "Traceback" not in run.stderr and "Warning:" not in run.stderr, run.stderr
    assert "warnings.warn" not in run.stderr, run.stderr
    return [line for line in run.stderr.splitlines() if line.startswith("phasemerge: warning:")]


def stderr_on_a_terminal(folder, *arguments):
    """What the command line shows on a terminal (stderr a pseudo-terminal)."""
    leader, follower = pty.openpty()
    with subprocess.Popen([sys.executable, "-m", "phasemerge", *arguments], cwd=folder,
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=follower) as process:
        os.close(follower)
        chunks = []
        while True:
            try:
                chunk = os.read(leader, 4096)
            except OSError:  # the terminal closed with the process
                break
            if not chunk:
                break
            chunks.append(chunk)
        assert process.wait(timeout=120) == 0
    os.close(leader)
    return b"".join(chunks).decode()

#!/usr/bin/python3
"""Runs a command against the platform stand-in and a private keyring (and a virtual desktop
with --x11), then exits with the command's exit code.

    run_with_platform.py [--x11] [--no-keyring] -- CMD ARGS...

The command gets the harness environment plus VETMO_STANDIN (the stand-in's base address) and
VETMO_STANDIN_IP; it scripts the stand-in over its control API (POST /__test/reply, GET
/__test/requests, POST /__test/reset). --no-keyring keeps the private bus but runs no Secret
Service, so the command never reaches the machine's own keyring.
"""

import argparse
import contextlib
import os
import signal
import sys

sys.dont_write_bytecode = True  # keep the source tree clean when run by hand
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

_REEXEC_MARK = "VETMO_IT_IN_PRIVATE_NS"


def _parse(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--x11", action="store_true", help="also run Xvfb with openbox")
    parser.add_argument("--no-keyring", action="store_true",
                        help="a session bus without the Secret Service")
    if "--" not in argv:
        parser.error("give the command after --")
    split = argv.index("--")
    opts = parser.parse_args(argv[:split])
    opts.command = argv[split + 1:]
    if not opts.command:
        parser.error("no command after --")
    return opts


def _enter_private_namespace(argv):
    """Re-runs this script inside its own mount namespace when started outside one as root."""
    if harness.mount_namespace_problem() is None or os.environ.get(_REEXEC_MARK):
        return
    if os.geteuid() != 0:
        return  # Platform refuses with the reason
    os.environ[_REEXEC_MARK] = "1"
    os.execvp("unshare", ["unshare", "-m", "--propagation", "private", sys.executable,
                          os.path.abspath(__file__)] + argv)


def main(argv):
    opts = _parse(argv)
    _enter_private_namespace(argv)
    with contextlib.ExitStack() as stack:
        platform = stack.enter_context(harness.Platform())
        keyring = stack.enter_context(harness.Keyring(run_service=not opts.no_keyring))
        desktop = stack.enter_context(harness.Desktop()) if opts.x11 else None
        env = harness.make_env(platform, keyring, desktop,
                               VETMO_STANDIN="https://" + harness.APP_HOST,
                               VETMO_STANDIN_IP=platform.ip)
        env[_REEXEC_MARK] = None
        child = harness.Shell(opts.command[1:], env=env, bin=opts.command[0], capture=False)
        stack.callback(child.terminate)

        def forward(signum, _frame):
            child.send_signal(signum)
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, forward)
        while True:
            try:
                code = child.proc.wait()
                break
            except InterruptedError:
                continue
    return code if code >= 0 else 128 - code


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except harness.HarnessError as e:
        print(f"run_with_platform: {e}", file=sys.stderr)
        sys.exit(125)

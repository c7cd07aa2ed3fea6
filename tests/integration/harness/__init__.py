"""Integration test harness: a loopback stand-in of the platform, a private keyring, a virtual
desktop and the shell process, all ended by pid when a test is done.

Platform() must be entered inside a private mount namespace (the test runner starts every test
under `unshare -m --propagation private`): it bind-mounts its own /etc/hosts and CA bundle, which
is only harmless when nobody else sees those mounts.
"""

# Tests and benchmarks use the harness as one module (`import harness as h`): every name of
# its parts is here, the private helpers that tests reach too.
import contextlib  # noqa: F401  (tests reach it as h.contextlib)

from .common import (  # noqa: F401
    APP_HOST, DEEP_HOST, DOMAIN, FOREIGN_HOST, GAME_HOST, HOSTS_FILE, HOST_NAMES,
    HarnessError, HarnessTimeout, LOCALE_VARS, PANEL_URL, SIGNIN_SERVICE, SIGNIN_USERNAME,
    SYSTEM_BUNDLE, WWW_HOST, _cleanup_at_exit,
    _end_process, _keep_temp, _live, _live_shells, _mkdtemp, _popen, _read_line, _rmtree,
    _run, _tail, _temp_root, full_env, wait_until,
)
from .namespaces import (  # noqa: F401
    _mnt_ns, _mount_of, _outermost_mnt_ns, _parent_pid, _unescape_mount, check_mount_namespace,
    mount_namespace_problem,
)
from .standin import (  # noqa: F401
    CERT_NAMES, _CERT_PROFILE, _CONTROL_PREFIX, _REPORT_PATH, _rng,
    Platform, _CERT_FILES, _CONTROL_FIELDS, _Handler, _Route, _Server, _State, _body_bytes,
    _make_certs, _norm_host, _openssl, _route_from_control, ensure_certs,
)
from .keyring import (  # noqa: F401
    Keyring, KeyringError, _BUS_CONFIG,
)
from .peer import (  # noqa: F401
    PeerShell,
)
from .desktop import (  # noqa: F401
    Desktop, _xauth_entry,
)
from .shell import (  # noqa: F401
    Shell, _no_speech_bin, _proc_stat, make_env,
)

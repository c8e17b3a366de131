"""The node sandbox: whole-program scenarios of tavrin-system-update in private namespaces."""

from . import fixtures
from .fakes import FAKE_NAMES, PROGRAM_PATH, FakeCheckError, check_fakes
from .sandbox import (Call, Fake, NodeRoot, RunResult, Sandbox, SandboxError, Service,
                      old_kernel_launcher, program_argv, program_path, qemu_launcher)

__all__ = [
    "FAKE_NAMES", "PROGRAM_PATH", "Call", "Fake", "FakeCheckError", "NodeRoot", "RunResult", "Sandbox",
    "SandboxError", "Service", "check_fakes", "fixtures", "old_kernel_launcher", "program_argv",
    "program_path", "qemu_launcher",
]

/*
 * Makes a newer kernel look like an old one to the calling thread, by means of a seccomp filter
 * whose threshold is taken from the table of newer calls. The table serves two readers: callers
 * walk it through NewerCalls(), and RefuseNewerCalls() uses its first number. The personality,
 * no_new_privs and the filter are applied in that order, and an early return leaves the steps
 * already taken in force.
 */
#include "testing/kernel_floor.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/personality.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace testutil {
namespace {

// Keep this sorted by number: the first entry is the filter's threshold, so a higher number in
// front would let the calls below it through.
constexpr NewerCall kNewerCalls[] = {
    {314, "sched_setattr", "3.14"},
    {315, "sched_getattr", "3.14"},
    {316, "renameat2", "3.15"},
    {317, "seccomp", "3.17"},
    {318, "getrandom", "3.17"},
    {319, "memfd_create", "3.17"},
    {320, "kexec_file_load", "3.17"},
    {321, "bpf", "3.18"},
    {322, "execveat", "3.19"},
    {323, "userfaultfd", "4.3"},
    {324, "membarrier", "4.3"},
    {325, "mlock2", "4.4"},
    {326, "copy_file_range", "4.5"},
    {327, "preadv2", "4.6"},
    {328, "pwritev2", "4.6"},
    {329, "pkey_mprotect", "4.9"},
    {330, "pkey_alloc", "4.9"},
    {331, "pkey_free", "4.9"},
    {332, "statx", "4.11"},
    {333, "io_pgetevents", "4.18"},
    {334, "rseq", "4.18"},
    // Called only from the kernel's own probe trampolines; kernels that have them let them pass
    // every seccomp filter.
    {335, "uretprobe", "6.11"},
    {336, "uprobe", "6.18"},
    // 337 to 423 are unassigned on x86_64; 424 on are shared by every architecture.
    {424, "pidfd_send_signal", "5.1"},
    {425, "io_uring_setup", "5.1"},
    {426, "io_uring_enter", "5.1"},
    {427, "io_uring_register", "5.1"},
    {428, "open_tree", "5.2"},
    {429, "move_mount", "5.2"},
    {430, "fsopen", "5.2"},
    {431, "fsconfig", "5.2"},
    {432, "fsmount", "5.2"},
    {433, "fspick", "5.2"},
    {434, "pidfd_open", "5.3"},
    {435, "clone3", "5.3"},
    {436, "close_range", "5.9"},
    {437, "openat2", "5.6"},
    {438, "pidfd_getfd", "5.6"},
    {439, "faccessat2", "5.8"},
    {440, "process_madvise", "5.10"},
    {441, "epoll_pwait2", "5.11"},
    {442, "mount_setattr", "5.12"},
    {443, "quotactl_fd", "5.14"},
    {444, "landlock_create_ruleset", "5.13"},
    {445, "landlock_add_rule", "5.13"},
    {446, "landlock_restrict_self", "5.13"},
    {447, "memfd_secret", "5.14"},
    {448, "process_mrelease", "5.15"},
    {449, "futex_waitv", "5.16"},
    {450, "set_mempolicy_home_node", "5.17"},
    {451, "cachestat", "6.5"},
    {452, "fchmodat2", "6.6"},
    {453, "map_shadow_stack", "6.6"},
    {454, "futex_wake", "6.7"},
    {455, "futex_wait", "6.7"},
    {456, "futex_requeue", "6.7"},
    {457, "statmount", "6.8"},
    {458, "listmount", "6.8"},
    {459, "lsm_get_self_attr", "6.8"},
    {460, "lsm_set_self_attr", "6.8"},
    {461, "lsm_list_modules", "6.8"},
    {462, "mseal", "6.10"},
    {463, "setxattrat", "6.13"},
    {464, "getxattrat", "6.13"},
    {465, "listxattrat", "6.13"},
    {466, "removexattrat", "6.13"},
    {467, "open_tree_attr", "6.15"},
    {468, "file_getattr", "6.17"},
    {469, "file_setattr", "6.17"},
};

}  // namespace

// The span points at static storage and stays valid for the whole run.
std::span<const NewerCall> NewerCalls() { return kNewerCalls; }

std::optional<std::string> RefuseNewerCalls() {
  // Every call from the table's first number on is newer than 3.10, whether the table names it or
  // not: x86_64 numbers are handed out in order, and x32 calls carry a high bit.
  constexpr unsigned kFirstNewer = kNewerCalls[0].number;
  // Jump offsets count the instructions to skip. When the architecture matches, the first jump
  // skips one and goes on to load the call number; otherwise it falls into the ALLOW, which is how
  // i386 calls pass. The second falls into the ENOSYS answer for numbers from 314 up and skips it
  // for lower ones: 313 is allowed, 314 refused. An x32 call reports the same architecture, and
  // its high bit puts it above the threshold.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kFirstNewer, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // The argument 0xffffffff only queries the current personality, so that UNAME26 is added to the
  // flags already set instead of replacing them.
  int persona = personality(0xffffffff);
  if (persona == -1 || personality(static_cast<unsigned long>(persona) | UNAME26) == -1) {
    return std::string("personality: ") + std::strerror(errno);
  }
  // Without CAP_SYS_ADMIN the kernel refuses to install a filter unless no_new_privs is set first.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return std::string("no_new_privs: ") + std::strerror(errno);
  }
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0) {
    return std::string("seccomp filter: ") + std::strerror(errno);
  }
  return std::nullopt;
}

}  // namespace testutil

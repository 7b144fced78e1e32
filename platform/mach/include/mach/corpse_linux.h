/* What a corpse of this platform knows beyond the Mach interface.
 *
 * Mach describes a frozen task in its own terms; a Linux core file and a user who asks why a process
 * cannot be inspected need more: the file behind each region and whether the target excluded it from
 * core dumps, the auxiliary vector, the whole x86-64 register set as the Linux kernel keeps it, the
 * identity of the process, and how long the freeze held it. These calls answer from the same frozen
 * copy as the Mach calls, and take the same ports. They exist only on Linux. */
#ifndef ZOR_MACH_CORPSE_LINUX_H
#define ZOR_MACH_CORPSE_LINUX_H

#include <mach/kern_return.h>
#include <mach/mach_types.h>
#include <mach/message.h>
#include <mach/vm_prot.h>
#include <mach/vm_types.h>

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

/* Longest backing path kept, with its terminating NUL; a longer one is cut and marked truncated. */
#define ZOR_LINUX_PATH_CAPACITY 4096

/* One VMA of a corpse, as the kernel listed it at the instant of the freeze. */
typedef struct zor_linux_region {
    mach_vm_address_t start;
    mach_vm_address_t end;
    vm_prot_t protection;
    boolean_t shared;      /* MAP_SHARED: its bytes stay live, they are not frozen */
    boolean_t dont_dump;   /* the target asked for MADV_DONTDUMP, or the kernel never dumps it */
    boolean_t file_backed; /* backed by a file (inode not 0); path is then the file's */
    boolean_t path_truncated;
    boolean_t file_deleted; /* the file is known to be deleted; path is its name without " (deleted)" */
    uint64_t file_offset;
    uint64_t inode;
    uint32_t device_major;
    uint32_t device_minor;
    uint64_t resident_pages; /* kernel pages present at the instant */
    uint64_t dirty_pages;    /* present and exclusively mapped */
    /* The backing file, or the kernel's pseudo-name ("[heap]", "[stack]", "[vdso]"); empty when anonymous. */
    char path[ZOR_LINUX_PATH_CAPACITY];
} zor_linux_region_t;

/* The registers of one thread in the Linux kernel's order (struct user_regs_struct), which is also the
 * order of the general registers in a core file's NT_PRSTATUS note. */
typedef struct zor_linux_registers {
    uint64_t r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8, rax, rcx, rdx, rsi, rdi, orig_rax, rip, cs, eflags,
        rsp, ss, fs_base, gs_base, ds, es, fs, gs;
} zor_linux_registers_t;
ZOR_MACH_ASSERT_SIZE(zor_linux_registers_t, 27 * 8);

/* Who a process is, as a core file's NT_PRPSINFO note tells it. */
#define ZOR_LINUX_COMMAND_CAPACITY 16
#define ZOR_LINUX_ARGUMENTS_CAPACITY 80
typedef struct zor_linux_process_info {
    pid_t pid;
    pid_t parent_pid;
    pid_t process_group;
    pid_t session;
    uid_t uid; /* real */
    gid_t gid; /* real */
    int nice;
    uint32_t kernel_flags; /* the kernel's PF_* word */
    char state;            /* the /proc state letter: R, S, D, T, t, Z, X, I */
    char command[ZOR_LINUX_COMMAND_CAPACITY];     /* the kernel's comm, NUL-terminated */
    char arguments[ZOR_LINUX_ARGUMENTS_CAPACITY]; /* the command line, arguments joined by spaces, cut to fit */
} zor_linux_process_info_t;

ZOR_MACH_BEGIN_DECLS

/* The first VMA of the corpse that ends above address: the one that holds it, or else the next one up.
 * KERN_INVALID_ADDRESS when there is none; KERN_INVALID_ARGUMENT when corpse names no corpse. */
ZOR_MACH_API kern_return_t zor_linux_corpse_region(mach_port_t corpse, mach_vm_address_t address,
    zor_linux_region_t* region);

/* The registers of the corpse's thread whose thread_id (THREAD_IDENTIFIER_INFO) is thread_id.
 * KERN_INVALID_ARGUMENT when the corpse has no such thread. */
ZOR_MACH_API kern_return_t zor_linux_corpse_thread_registers(mach_port_t corpse, uint64_t thread_id,
    zor_linux_registers_t* registers);

/* The floating-point and vector registers of the corpse's thread whose thread_id is thread_id, as the kernel's
 * XSAVE area (a core file's NT_X86_XSTATE note), whose first 512 bytes are the FXSAVE area (NT_FPREGSET).
 * *size is the capacity in bytes on entry and the size of the area on return, 0 when the kernel gave none;
 * when bytes is null or the capacity is too small nothing is copied and the call still succeeds.
 * KERN_INVALID_ARGUMENT when the corpse has no such thread. */
ZOR_MACH_API kern_return_t zor_linux_corpse_thread_extended_state(mach_port_t corpse, uint64_t thread_id,
    uint8_t* bytes, mach_msg_type_number_t* size);

/* The auxiliary vector, key and value words up to and including AT_NULL. *count is the capacity of words on
 * entry and the number of words of the vector on return; when words is null or the capacity is too small
 * nothing is copied and the call still succeeds, so that a caller can ask for the size first. */
ZOR_MACH_API kern_return_t zor_linux_corpse_auxv(mach_port_t corpse, uint64_t* words,
    mach_msg_type_number_t* count);

/* How long the target's threads were held stopped to make the corpse. */
ZOR_MACH_API kern_return_t zor_linux_corpse_pause_time(mach_port_t corpse, uint64_t* nanoseconds);

/* How long the clone that copied the target's memory took inside the target: what the target's own fork() would
 * cost, against which the pause can be read. */
ZOR_MACH_API kern_return_t zor_linux_corpse_clone_time(mach_port_t corpse, uint64_t* nanoseconds);

/* The process that holds the corpse's frozen copy: its /proc/PID/map_files and /proc/PID/root name the files
 * the corpse maps, as they were at the freeze. */
ZOR_MACH_API kern_return_t zor_linux_corpse_pid(mach_port_t corpse, pid_t* pid);

/* The identity of the process behind a task port, read now from the kernel; KERN_FAILURE once the process
 * has exited (its pid may already name another one). */
ZOR_MACH_API kern_return_t zor_linux_task_process_info(task_t task, zor_linux_process_info_t* info);

/* Why the kernel will not let this process trace pid, in words a user can act on (another user's process,
 * a missing CAP_SYS_PTRACE, the Yama ptrace scope, a seccomp filter, a tracer already attached), written
 * into reason as one NUL-terminated line without a final period. Returns 1 when a reason was found, 0
 * when none of the known causes applies (reason is then empty). */
ZOR_MACH_API int zor_linux_trace_refusal_reason(pid_t pid, char* reason, size_t size);

/* Why the last task_generate_corpse of task failed, as the tracer found it ("thread 12 is in uninterruptible
 * sleep", "the process has terminated"), written into reason as one NUL-terminated line. Returns 1 when the
 * last attempt failed, 0 when it succeeded, none was made, or task is not a task port (reason is then empty). */
ZOR_MACH_API int zor_linux_task_corpse_failure(task_t task, char* reason, size_t size);

ZOR_MACH_END_DECLS

#endif

/* The kernel's process table as sysctl gives it: the KERN_PROC_PID query and struct kinfo_proc (648 bytes). */
#ifndef ZOR_SYS_SYSCTL_H
#define ZOR_SYS_SYSCTL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <sys/types.h>
#include <mach/vm_types.h>

/* A caller builds an integer name from the constants, passes it to sysctl, and receives one
   kinfo_proc made of a process part and an extended part. The records mirror the kernel's memory
   layout, so widths, order and implicit padding all matter. The size assertions catch a change in
   total length, but not two equal-sized fields that trade places. */
#define CTL_MAXNAME     12

#define CTL_UNSPEC      0
#define CTL_KERN        1
#define CTL_VM          2
#define CTL_VFS         3
#define CTL_NET         4
#define CTL_DEBUG       5
#define CTL_HW          6
#define CTL_MACHDEP     7
#define CTL_USER        8

#define KERN_PROC       14

/* Second-level names under KERN_PROC. */
#define KERN_PROC_ALL       0
/* The third element of the name; the process id follows as the fourth, so namelen is 4. */
#define KERN_PROC_PID       1
#define KERN_PROC_PGRP      2
#define KERN_PROC_SESSION   3
#define KERN_PROC_TTY       4
#define KERN_PROC_UID       5
#define KERN_PROC_RUID      6

/* p_stat values. */
#define SIDL    1
#define SRUN    2
#define SSLEEP  3
#define SSTOP   4
/* The process has exited but its parent has not yet collected its status. */
#define SZOMB   5

/* p_flag bits. */
#define P_ADVLOCK       0x00000001
/* These are bits that can be set together in p_flag, unlike the p_stat values, which exclude one
   another. */
#define P_CONTROLT      0x00000002
#define P_LP64          0x00000004
#define P_NOCLDSTOP     0x00000008
#define P_PPWAIT        0x00000010
#define P_PROFIL        0x00000020
#define P_SELECT        0x00000040
#define P_CONTINUED     0x00000080
#define P_SUGID         0x00000100
#define P_SYSTEM        0x00000200
#define P_TIMEOUT       0x00000400
/* Set while a debugger traces the process; test it in kp_proc.p_flag with AND. */
#define P_TRACED        0x00000800
#define P_DISABLE_ASLR  0x00001000
#define P_WEXIT         0x00002000
#define P_EXEC          0x00004000
#define P_TRANSLATED    0x00020000

#define MAXCOMLEN           16
#define WMESGLEN            7
#define COMAPT_MAXLOGNAME   12
#define KI_NGROUPS          16

/* Incomplete types suffice, because the records hold only pointers to them. */
struct proc;
struct sigacts;
struct vnode;
struct pgrp;
struct user;
struct rusage;
struct session;
struct ucred;

/* The kernel's own fields keep their widths; the types of this C library (a 128-byte sigset_t,
 * a 64-bit dev_t) would change the layout, so the record spells them out. */
struct vmspace {
    /* The 4-byte count is followed by 4 bytes of padding before the pointer, and the five sizes
       below by 4 more, so the record takes 64 bytes. */
    int32_t vm_refcnt;
    char* vm_shm;
    int32_t vm_rssize;
    int32_t vm_swrss;
    int32_t vm_tsize;
    int32_t vm_dsize;
    int32_t vm_ssize;
    char* vm_taddr;
    char* vm_daddr;
    char* vm_maxsaddr;
};

struct extern_proc {
    /* The list links and the start time share the same 16 bytes, so only one of them can be valid
       at a time. */
    union {
        struct {
            struct proc* __p_forw;
            struct proc* __p_back;
        } p_st1;
        struct timeval __p_starttime;
    } p_un;
    struct vmspace* p_vmspace;
    struct sigacts* p_sigacts;
    int p_flag;
    char p_stat;
    int32_t p_pid;
    int32_t p_oppid;
    int p_dupfd;
    char* user_stack;
    void* exit_thread;
    int p_debugger;
    boolean_t sigwait;
    unsigned int p_estcpu;
    int p_cpticks;
    uint32_t p_pctcpu;
    void* p_wchan;
    char* p_wmesg;
    unsigned int p_swtime;
    unsigned int p_slptime;
    struct itimerval p_realtimer;
    struct timeval p_rtime;
    uint64_t p_uticks;
    uint64_t p_sticks;
    uint64_t p_iticks;
    int p_traceflag;
    struct vnode* p_tracep;
    int p_siglist;
    struct vnode* p_textvp;
    int p_holdcnt;
    uint32_t p_sigmask;
    uint32_t p_sigignore;
    uint32_t p_sigcatch;
    unsigned char p_priority;
    unsigned char p_usrpri;
    char p_nice;
    /* Room for 16 characters and a terminating null; longer command names do not fit whole. */
    char p_comm[MAXCOMLEN + 1];
    struct pgrp* p_pgrp;
    struct user* p_addr;
    unsigned short p_xstat;
    unsigned short p_acflag;
    struct rusage* p_ru;
};
ZOR_MACH_ASSERT_SIZE(struct extern_proc, 296);

/* The 72-byte lock area only holds space, so that the identifiers after it keep their offsets.
   With tail padding the record is 104 bytes. */
struct _pcred {
    char pc_lock[72];
    struct ucred* pc_ucred;
    uint32_t p_ruid;
    uint32_t p_svuid;
    uint32_t p_rgid;
    uint32_t p_svgid;
    int p_refcnt;
};

struct _ucred {
    int32_t cr_ref;
    uint32_t cr_uid;
    /* Tells how many entries of cr_groups are meaningful, at most KI_NGROUPS. */
    short cr_ngroups;
    uint32_t cr_groups[KI_NGROUPS];
};

/* The nested records take 104, 76 and 64 bytes; with the other fields and padding that makes 352. */
struct eproc {
    struct proc* e_paddr;
    struct session* e_sess;
    struct _pcred e_pcred;
    struct _ucred e_ucred;
    struct vmspace e_vm;
    /* The parent's process id is found here, in the extended part, not in extern_proc. */
    int32_t e_ppid;
    int32_t e_pgid;
    short e_jobc;
    /* Spelled as 32 bits because a 64-bit device number would shift the fields after it. */
    int32_t e_tdev;
    int32_t e_tpgid;
    struct session* e_tsess;
    char e_wmesg[WMESGLEN + 1];
    int32_t e_xsize;
    short e_xrssize;
    short e_xccount;
    short e_xswrss;
    int32_t e_flag;
    char e_login[COMAPT_MAXLOGNAME];
    int32_t e_spare[4];
};
ZOR_MACH_ASSERT_SIZE(struct eproc, 352);

/* 296 and 352 bytes add up to 648 with no padding between, since the first part already ends on an
   8-byte boundary. */
struct kinfo_proc {
    struct extern_proc kp_proc;
    struct eproc kp_eproc;
};
ZOR_MACH_ASSERT_SIZE(struct kinfo_proc, 648);

ZOR_MACH_BEGIN_DECLS

/* Only {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid} is answered; every other name fails with ENOTSUP.
 * Setting values is refused with EPERM. */
ZOR_MACH_API int sysctl(int* name, unsigned int namelen, void* oldp, size_t* oldlenp, void* newp, size_t newlen);

ZOR_MACH_END_DECLS

#endif

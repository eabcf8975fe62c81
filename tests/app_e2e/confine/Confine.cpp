// Starts a program as another user, or with the openat2 system call refused as a kernel before
// 5.6 or a sandbox's system-call filter refuses it, or both:
//
//   app_e2e_confine [--user UID:GID] [--refuse-openat2 ENOSYS|EPERM] -- PROGRAM [ARGUMENT...]
//
// The user is taken with no supplementary groups (which needs root); the filter stays with the
// program and every program it starts. Ends with 127 when it cannot start the program.

#include <grp.h>
#include <seccomp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

int fail(const char* what) {
    std::fprintf(stderr, "app_e2e_confine: %s: %s\n", what, std::strerror(errno));
    return 127;
}

int usage() {
    std::fprintf(stderr,
                 "usage: app_e2e_confine [--user UID:GID] [--refuse-openat2 ENOSYS|EPERM] -- PROGRAM "
                 "[ARGUMENT...]\n");
    return 127;
}

// 0 or the errno of the failure.
int refuseOpenat2(int answer) {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (!filter)
        return ENOMEM;
    int rc = seccomp_rule_add(filter, SCMP_ACT_ERRNO(unsigned(answer)), SCMP_SYS(openat2), 0);
    if (rc == 0)
        rc = seccomp_load(filter);
    seccomp_release(filter);
    return -rc;
}

}  // namespace

int main(int argc, char** argv) {
    long uid = -1;
    long gid = -1;
    int refusal = 0;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--user") == 0 && i + 1 < argc) {
            char* end = nullptr;
            uid = std::strtol(argv[++i], &end, 10);
            if (*end != ':')
                return usage();
            gid = std::strtol(end + 1, &end, 10);
            if (*end != '\0' || uid < 0 || gid < 0)
                return usage();
        } else if (std::strcmp(argv[i], "--refuse-openat2") == 0 && i + 1 < argc) {
            ++i;
            if (std::strcmp(argv[i], "ENOSYS") == 0)
                refusal = ENOSYS;
            else if (std::strcmp(argv[i], "EPERM") == 0)
                refusal = EPERM;
            else
                return usage();
        } else {
            return usage();
        }
    }
    if (i + 1 >= argc)
        return usage();
    if (uid >= 0) {
        if (::setgroups(0, nullptr) != 0)
            return fail("setgroups");
        if (::setresgid(gid_t(gid), gid_t(gid), gid_t(gid)) != 0)
            return fail("setresgid");
        if (::setresuid(uid_t(uid), uid_t(uid), uid_t(uid)) != 0)
            return fail("setresuid");
    }
    if (refusal != 0) {
        errno = refuseOpenat2(refusal);
        if (errno != 0)
            return fail("seccomp");
    }
    std::vector<char*> args(argv + i + 1, argv + argc);
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    return fail(args[0]);
}

// SPDX-License-Identifier: MIT
// The platform unit on POSIX systems: the pause, the output directory and its files, stop
// requests from signals. platform_win32.cpp is the same for Windows; CMake builds one of them.
#include "platform.h"
#include "walk.h"

#include "constants.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#endif

void platform_init() {
    // A closed standard descriptor would be taken by the next open: the device node libusb opens
    // could end up receiving the progress lines. open() returns the lowest free number.
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            open("/dev/null", O_RDWR);
    // Without these a full disk (RLIMIT_FSIZE) or a reader that went away would kill the process
    // in the middle of a capture; ignored, they come back as EFBIG and EPIPE.
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
}

int write_text(FILE *stream, const char *text) {
    return fputs(text, stream) < 0 ? errno : 0;
}

// /tmp, not $TMPDIR, as tmux does: the frames of one user go to one place however the tool was
// started. Cron, an SSH login, su and sudo hand it different environments (sudo drops TMPDIR,
// pam_tmpdir sets it in some sessions, su keeps the caller's), and whoever collects the frames, or
// reads --help in another shell, must find them where the run put them. The directory's name
// carries the user id and the walk checks it, so the shared /tmp is safe for it.
int user_temp_directory(char *path, size_t size) {
    int wrote = snprintf(path, size, "%s", SHARED_TEMP_DIR);
    return wrote < 0 || static_cast<size_t>(wrote) >= size ? ENAMETOOLONG : 0;
}

unsigned long real_user_id() {
    return static_cast<unsigned long>(getuid());
}

void pause_ms(unsigned int ms) {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Whoever controls a directory on the way to the output directory can swap what follows it for a
// link. So every directory on the way must belong to root or to us, and one that others may write
// to must be sticky (as /tmp is), so they cannot rename or remove what is ours.
static int check_owner(const struct stat &st, const char *shown, char *reason, size_t reason_size) {
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        walk_reason(reason, reason_size, shown, "is owned by uid %lu", (unsigned long)st.st_uid);
        return EPERM;
    }
    return 0;
}

static int check_on_the_way(const struct stat &st, const char *shown, char *reason,
                            size_t reason_size) {
    if (int error = check_owner(st, shown, reason, reason_size))
        return error;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) {
        walk_reason(reason, reason_size, shown, "is writable by group or others (mode %04o)",
                    (unsigned)(st.st_mode & 07777));
        return EPERM;
    }
    return 0;
}

// The output directory itself: ours alone, and one we can write frame files into.
static int check_last(const struct stat &st, char *reason, size_t reason_size) {
    if (st.st_uid != geteuid()) {
        snprintf(reason, reason_size, "owned by uid %lu, not by uid %lu", (unsigned long)st.st_uid,
                 (unsigned long)geteuid());
        return EPERM;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        snprintf(reason, reason_size, "writable by group or others (mode %04o)",
                 (unsigned)(st.st_mode & 07777));
        return EPERM;
    }
    if ((st.st_mode & (S_IWUSR | S_IXUSR)) != (S_IWUSR | S_IXUSR)) {
        snprintf(reason, reason_size, "not writable and searchable by its owner (mode %04o)",
                 (unsigned)(st.st_mode & 07777));
        return EACCES;
    }
    return 0;
}

// The next component of the path at `p` that is neither empty nor ".": where it starts, with its
// length in `length`; nullptr at the end of the path.
static const char *next_component(const char *p, size_t *length) {
    for (;;) {
        while (*p == '/')
            p++;
        if (*p == '\0')
            return nullptr;
        size_t n = strcspn(p, "/");
        if (!(n == 1 && p[0] == '.')) {
            *length = n;
            return p;
        }
        p += n;
    }
}

// Fills `walk` with `first` (an absolute path), "/" and `rest`. Returns 0, or ENAMETOOLONG.
static int join_walk(char *walk, const char *first, const char *rest) {
    char next[WALK_PATH_SIZE]; // `rest` points into `walk`
    int wrote = snprintf(next, sizeof(next), "%s/%s", first, rest);
    if (wrote < 0 || wrote >= static_cast<int>(sizeof(next)))
        return ENAMETOOLONG;
    memcpy(walk, next, static_cast<size_t>(wrote) + 1);
    return 0;
}

// A link met at `name` in the directory `fd` (at `shown`) while walking towards `rest`. Followed
// only when nobody else can have put it there or change it: its directory passed its check, and
// root or we own the link. Then `walk` becomes where the link leads followed by `rest`, and the
// walk starts again from the root: a ".." in the target is taken on the way, after whatever links
// come before it, as the kernel takes it. Returns 0, or an errno value with a reason naming the
// link.
static int follow_link(int fd, const char *name, const struct stat &st, bool last, int *links,
                       const char *shown, const char *rest, char *walk, char *reason,
                       size_t reason_size) {
    if (last) {
        snprintf(reason, reason_size, "is a symbolic link");
        return ELOOP;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        snprintf(reason, reason_size, "%s/%s is a symbolic link owned by uid %lu", shown, name,
                 (unsigned long)st.st_uid);
        return EPERM;
    }
    if (*links == MAX_LINKS_FOLLOWED) {
        snprintf(reason, reason_size, "%s/%s: %s", shown, name, strerror(ELOOP));
        return ELOOP;
    }
    ++*links;
    char target[WALK_PATH_SIZE];
    ssize_t got = readlinkat(fd, name, target, sizeof(target) - 1);
    int error = got < 0 ? errno : got == 0 ? ENOENT : 0;
    char first[WALK_PATH_SIZE];
    if (error == 0) {
        target[got] = '\0';
        int wrote = target[0] == '/' ? snprintf(first, sizeof(first), "%s", target)
                                     : snprintf(first, sizeof(first), "%s/%s", shown, target);
        error = wrote < 0 || wrote >= static_cast<int>(sizeof(first))
                    ? ENAMETOOLONG
                    : join_walk(walk, first, rest);
    }
    if (error != 0)
        snprintf(reason, reason_size, "%s/%s: %s", shown, name, strerror(error));
    return error;
}

// Immutable and append-only directories (chattr +i, +a) pass every mode check, but a frame can
// never be renamed into place in them (and in an append-only one its temporary file could not
// even be removed again), so they are refused before anything is created in them.
static int check_attributes(int fd, char *reason, size_t reason_size) {
#ifdef FS_IOC_GETFLAGS
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
        return 0; // a file system without such flags: nothing to refuse
    const char *what = (flags & FS_IMMUTABLE_FL) ? "immutable"
                       : (flags & FS_APPEND_FL)  ? "append-only"
                                                 : nullptr;
    if (what != nullptr) {
        snprintf(reason, reason_size, "%s (the directory is %s)", strerror(EPERM), what);
        return EPERM;
    }
#else
    (void)fd, (void)reason, (void)reason_size;
#endif
    return 0;
}

// A walk from the root towards the output directory (open_output_directory()).
struct Walk {
    int fd = -1;                // the directory reached, checked
    char path[WALK_PATH_SIZE];  // what is left to walk, links expanded
    char shown[WALK_PATH_SIZE]; // what has been walked: real directories only, for messages
    int links = 0;              // followed so far
};

// Where a step leaves the walk: at the next component, back at the root (a link or a ".." rewrote
// what is left), or at the output directory.
enum class Next { component, root, done };

// Opens the root, where each pass of the walk starts, and checks it.
static int open_root(Walk *walk, DirectoryFailure *failure, char *reason, size_t reason_size) {
    walk->shown[0] = '\0';
    walk->fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (walk->fd < 0 || fstat(walk->fd, &st) != 0) {
        int error = errno;
        if (walk->fd >= 0)
            close(walk->fd);
        return refuse(failure, DirectoryFailure::open, error, reason, reason_size, strerror(error));
    }
    if (int error = check_on_the_way(st, "/", reason, reason_size)) {
        close(walk->fd);
        *failure = DirectoryFailure::refuse;
        return error;
    }
    return 0;
}

// A ".." on the walk: what has been walked holds no link, so the directory above it on disk is
// the one walked before it (the root is its own parent). The walk starts again from the root,
// towards that directory and then `rest`.
static int step_up(Walk *walk, const char *rest, DirectoryFailure *failure, char *reason,
                   size_t reason_size) {
    size_t shown_length = strlen(walk->shown);
    while (shown_length > 0 && walk->shown[shown_length - 1] != '/')
        shown_length--;
    walk->shown[shown_length > 0 ? shown_length - 1 : 0] = '\0';
    close(walk->fd);
    if (join_walk(walk->path, walk->shown, rest) != 0) // no longer than the walk: cannot happen
        return refuse(failure, DirectoryFailure::open, ENAMETOOLONG, reason, reason_size,
                      strerror(ENAMETOOLONG));
    return 0;
}

// What stands at `name` in the directory `fd`, into `st`, a directory made first when nothing
// does (`created`). Returns 0, or an errno value with the step in `failure`.
static int find_or_create(int fd, const char *name, struct stat *st, bool *created,
                          DirectoryFailure *failure) {
    *created = false;
    if (fstatat(fd, name, st, AT_SYMLINK_NOFOLLOW) == 0)
        return 0;
    int error = errno;
    *failure = DirectoryFailure::open;
    if (error != ENOENT)
        return error;
    *failure = DirectoryFailure::create;
    // What another user made there in the meantime is theirs, not created: it is checked as found.
    *created = mkdirat(fd, name, DIRECTORY_MODE) == 0;
    error = *created || errno == EEXIST ? 0 : errno;
    if (error == 0 && fstatat(fd, name, st, AT_SYMLINK_NOFOLLOW) != 0)
        error = errno;
    return error;
}

// Opens the directory `name` in `fd`, which it closes, and checks it (as the output directory
// itself when `last`; `shown` names it). Returns 0 and it in `inside`, or an errno value.
static int open_checked(int fd, const char *name, bool created, bool last, const char *shown,
                        int *inside_fd, DirectoryFailure *failure, char *reason,
                        size_t reason_size) {
    struct stat st;
    int inside = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int error = inside < 0 ? errno : 0;
    close(fd);
    if (error == 0 && created && fchmod(inside, DIRECTORY_MODE) != 0)
        error = errno; // the umask may have taken the owner's own bits
    if (error == 0 && fstat(inside, &st) != 0)
        error = errno;
    if (error != 0) {
        if (inside >= 0)
            close(inside);
        return refuse(failure, DirectoryFailure::open, error, reason, reason_size, strerror(error));
    }
    error = last ? check_last(st, reason, reason_size)
                 : check_on_the_way(st, shown, reason, reason_size);
    *failure = DirectoryFailure::refuse;
    if (error == 0 && last) {
        error = check_attributes(inside, reason, reason_size);
        *failure = DirectoryFailure::write;
    }
    if (error != 0) {
        close(inside);
        return error;
    }
    *inside_fd = inside;
    return 0;
}

// Steps from `walk->fd` into the component of `n` bytes at `p`, followed in the path by `rest`:
// created when missing, and checked before the walk goes on (the output directory itself when no
// component follows). A ".." or a link sends the walk back to the root with the path rewritten.
// Returns 0 and where the walk is in `next`, or an errno value with the descriptor closed.
static int step_into(Walk *walk, const char *p, size_t n, const char *rest, Next *next,
                     DirectoryFailure *failure, char *reason, size_t reason_size) {
    if (n == 2 && p[0] == '.' && p[1] == '.') {
        *next = Next::root;
        return step_up(walk, rest, failure, reason, reason_size);
    }
    char *shown = walk->shown;
    size_t shown_length = strlen(shown);
    int fd = walk->fd;
    char name[WALK_PATH_SIZE];
    if (n != 0) // memcpy from a null `p` is undefined even for no bytes
        memcpy(name, p, n);
    name[n] = '\0';
    size_t after = 0;
    bool last = next_component(rest, &after) == nullptr;
    shown[shown_length] = '/'; // both stay within the walk's length
    memcpy(shown + shown_length + 1, name, n + 1);

    struct stat st;
    bool created = false;
    DirectoryFailure step = DirectoryFailure::none;
    int error = find_or_create(fd, name, &st, &created, &step);
    if (error != 0) {
        close(fd);
        return refuse(failure, step, error, reason, reason_size, strerror(error));
    }
    if (S_ISLNK(st.st_mode)) {
        shown[shown_length] = '\0'; // the link's directory, for messages
        error = follow_link(fd, name, st, last, &walk->links, shown, rest, walk->path, reason,
                            reason_size);
        close(fd);
        if (error != 0) {
            *failure = DirectoryFailure::refuse;
            return error;
        }
        *next = Next::root;
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        close(fd);
        // A file another user put where a directory of the path goes (a planted
        // /tmp/usb_series-UID) is named with its owner, who alone may remove it there.
        if (!last && check_owner(st, shown, reason, reason_size) != 0) {
            *failure = DirectoryFailure::refuse;
            return EPERM;
        }
        return refuse(failure, last ? DirectoryFailure::refuse : DirectoryFailure::create, ENOTDIR,
                      reason, reason_size, strerror(ENOTDIR));
    }
    int inside = -1;
    error = open_checked(fd, name, created, last, shown, &inside, failure, reason, reason_size);
    if (error != 0)
        return error;
    *failure = DirectoryFailure::none;
    walk->fd = inside;
    *next = last ? Next::done : Next::component;
    return 0;
}

int open_output_directory(const char *path, OutputDirectory *dir, DirectoryFailure *failure,
                          char *reason, size_t reason_size) {
    *failure = DirectoryFailure::none;
    dir->fd = -1;
    Walk walk;
    if (path[0] != '/')
        return refuse(failure, DirectoryFailure::refuse, EINVAL, reason, reason_size,
                      "not an absolute path");
    if (snprintf(walk.path, sizeof(walk.path), "%s", path) >= static_cast<int>(sizeof(walk.path)))
        return refuse(failure, DirectoryFailure::open, ENAMETOOLONG, reason, reason_size,
                      strerror(ENAMETOOLONG));

    for (;;) { // each pass walks from the root
        if (int error = open_root(&walk, failure, reason, reason_size))
            return error;
        size_t n = 0;
        const char *p = next_component(walk.path, &n);
        if (p == nullptr) { // a path of the root alone: nothing to hold frames in
            close(walk.fd);
            return refuse(failure, DirectoryFailure::refuse, EINVAL, reason, reason_size,
                          "is the root directory");
        }
        for (Next next = Next::component; next == Next::component;) {
            const char *rest = p + n;
            if (int error = step_into(&walk, p, n, rest, &next, failure, reason, reason_size))
                return error;
            if (next == Next::done) {
                dir->fd = walk.fd;
                return 0;
            }
            if (next == Next::component) // a component follows: this one was not the last
                p = next_component(rest, &n);
        }
    }
}

int lock_output_directory(OutputDirectory *dir) {
    if (flock(dir->fd, LOCK_EX | LOCK_NB) == 0)
        return 0;
    return errno == EAGAIN ? EWOULDBLOCK : errno;
}

// Linux: /proc/locks names the process behind each flock() lock, by the device and inode of the
// file it is on ("1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line has "->"
// after the number and does not match). A holder in another pid namespace shows as 0 or -1.
// GCC 12's analyser takes each fopen() call's exception edge (C++) for a path on which the stream
// leaks, which no call here can take: both streams are closed on every path.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wanalyzer-file-leak"
#pragma GCC diagnostic ignored "-Wanalyzer-malloc-leak"
#endif
int lock_holder(const OutputDirectory *dir, char *program, size_t size, long *pid) {
#ifdef __linux__
    struct stat held;
    if (fstat(dir->fd, &held) != 0)
        return errno;
    FILE *locks = fopen("/proc/locks", "re");
    if (locks == nullptr)
        return errno;
    int error = ENOENT;
    char line[256];
    while (error == ENOENT && fgets(line, sizeof(line), locks) != nullptr) {
        char kind[16];
        long holder = 0;
        unsigned int major_number = 0, minor_number = 0;
        unsigned long long inode = 0;
        // NOLINTNEXTLINE(cert-err34-c): the kernel's numbers; a line that does not match is skipped
        if (sscanf(line, "%*d: %15s %*s %*s %ld %x:%x:%llu", kind, &holder, &major_number,
                   &minor_number, &inode) != 5 ||
            strcmp(kind, "FLOCK") != 0 || holder <= 0 || major_number != major(held.st_dev) ||
            minor_number != minor(held.st_dev) || inode != held.st_ino)
            continue;
        char path[64];
        snprintf(path, sizeof(path), "/proc/%ld/comm", holder);
        FILE *comm = fopen(path, "re");
        if (comm == nullptr || fgets(program, static_cast<int>(size), comm) == nullptr) {
            error = comm == nullptr ? errno : EIO; // gone since, or hidden from us
        } else {
            program[strcspn(program, "\n")] = '\0';
            *pid = holder;
            error = 0;
        }
        if (comm != nullptr)
            fclose(comm);
    }
    fclose(locks);
    return error;
#else
    (void)dir, (void)program, (void)size, (void)pid;
    return ENOSYS;
#endif
}
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif

void close_output_directory(OutputDirectory *dir) {
    if (dir->fd >= 0)
        close(dir->fd); // the lock goes with it
    dir->fd = -1;
}

int create_file(const OutputDirectory *dir, const char *name, int *fd) {
    *fd = openat(dir->fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 FRAME_FILE_MODE);
    return *fd < 0 ? errno : 0;
}

// One write call, resumed after a signal: the count written, or -1 with errno set.
long write_some(int fd, const char *data, size_t size) {
    ssize_t n;
    do
        n = write(fd, data, size);
    while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

int close_file(int fd) {
    return close(fd) == 0 ? 0 : errno;
}

int replace_file(const OutputDirectory *dir, const char *from, const char *to) {
    return renameat(dir->fd, from, dir->fd, to) == 0 ? 0 : errno;
}

int remove_file(const OutputDirectory *dir, const char *name) {
    if (unlinkat(dir->fd, name, 0) == 0 || errno == ENOENT)
        return 0;
    return errno;
}

bool file_exists(const OutputDirectory *dir, const char *name) {
    struct stat st;
    return fstatat(dir->fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Stop requests: the one piece of state the tool keeps outside a run's own variables, since a
// signal handler (or, on Windows, the console's control thread) can reach nothing else.

static volatile sig_atomic_t stop_signal = 0; // the first request's signal
static volatile sig_atomic_t interrupts = 0;  // SIGINTs received

extern "C" void on_stop_signal(int signal) {
    if (signal == SIGINT && interrupts++ > 0) {
        // The second Ctrl-C: as if the tool had never caught any. The signal is blocked while its
        // handler runs, so the process ends as soon as this returns.
        ::signal(signal, SIG_DFL);
        raise(signal);
        return;
    }
    // A closed terminal sends SIGHUP twice (the kernel, and the shell to its job), and a service
    // manager may repeat SIGTERM: while the run is stopping those change nothing.
    if (stop_signal == 0)
        stop_signal = signal;
}

void catch_stop_requests() {
    stop_signal = 0;
    interrupts = 0;
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // Not restarted: a write to standard output that blocks (a pipe nobody reads, a terminal on
    // hold) must return, or the run would never reach the device's shutdown. The frame files'
    // writes and the pauses resume by themselves, and libusb's event wait carries on.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

int stop_request() {
    return stop_signal;
}

bool output_blocked(FILE *stream) {
    pollfd out = {fileno(stream), POLLOUT, 0};
    return poll(&out, 1, 0) == 0; // an error or a hang-up makes the write fail, not wait
}

// Arguments are UTF-8 here, which the run checks itself.
bool starts_with_local_dash(const char *argument) {
    (void)argument;
    return false;
}

const char *typed_argument(int index, const char *argument, char *buffer, size_t size) {
    (void)index, (void)buffer, (void)size;
    return argument;
}

const char *stop_request_name(int signal) {
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "a signal";
    }
}

unsigned long long clock_ms() {
    timespec now{};
#ifdef CLOCK_BOOTTIME
    clock_gettime(CLOCK_BOOTTIME, &now); // counts a suspended machine as time waited, too
#else
    clock_gettime(CLOCK_MONOTONIC, &now);
#endif
    return static_cast<unsigned long long>(now.tv_sec) * 1000u +
           static_cast<unsigned long long>(now.tv_nsec) / 1000000u;
}

int usb_driver_name(unsigned bus, unsigned address, int interface_number, char *name, size_t size) {
#ifdef __linux__
    char node[64];
    snprintf(node, sizeof(node), "/dev/bus/usb/%03u/%03u", bus, address);
    int fd = open(node, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return errno;
    usbdevfs_getdriver query = {};
    query.interface = static_cast<unsigned int>(interface_number);
    int error = ioctl(fd, USBDEVFS_GETDRIVER, &query) == 0 ? 0 : errno;
    close(fd);
    if (error == 0) {
        query.driver[sizeof(query.driver) - 1] = '\0';
        snprintf(name, size, "%s", query.driver);
    }
    return error;
#else
    (void)bus, (void)address, (void)interface_number, (void)name, (void)size;
    return ENOSYS;
#endif
}

bool file_in_any_directory(const char *const dirs[], size_t count, const char *name) {
    for (size_t i = 0; i < count; i++) {
        char path[WALK_PATH_SIZE];
        struct stat found;
        snprintf(path, sizeof(path), "%s/%s", dirs[i], name);
        if (stat(path, &found) == 0 && S_ISREG(found.st_mode)) // a rule masked by /dev/null is none
            return true;
    }
    return false;
}

// Nothing waits for the device here: a signal's handler returns at once.
void device_released() {}

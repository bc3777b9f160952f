// holdfs BACKING MOUNTPOINT CONTROL: a FUSE file system of this project's own,
// passing every call through to the directory BACKING, except while the
// file CONTROL (read at every call) says otherwise:
//   hold    every call waits until CONTROL says something else, as a disk or
//           a network file system that stops answering;
//   holdnew every call that makes a new name waits (a network file system
//           whose server went away, with what is known still answered from
//           its cache: a directory can be entered, nothing created);
//   enospc  every call that writes fails with ENOSPC (a full disk);
//   erofs   every call that changes anything fails with EROFS;
//   pass    (or anything else, or no file) every call goes through.
// A call that waits makes the file CONTROL.held first: a test knows that
// its program is inside the file system.
// SIGTERM ends it at once, held calls and all: the kernel then fails every
// call on the mount (ENOTCONN) until it is unmounted.
#define FUSE_USE_VERSION 31
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static const char* backing;
static const char* control;

enum Mode { PASS, HOLD, HOLD_NEW, ENOSPC_MODE, EROFS_MODE };

static enum Mode mode(void) {
    char word[16] = {0};
    int fd = open(control, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return PASS;
    ssize_t n = read(fd, word, sizeof word - 1);
    close(fd);
    if (n <= 0) return PASS;
    if (strncmp(word, "holdnew", 7) == 0) return HOLD_NEW;
    if (strncmp(word, "hold", 4) == 0) return HOLD;
    if (strncmp(word, "enospc", 6) == 0) return ENOSPC_MODE;
    if (strncmp(word, "erofs", 5) == 0) return EROFS_MODE;
    return PASS;
}

// What a call does: reads, changes, or makes a new name (and so changes).
enum { READS = 0, CHANGES = 1, MAKES_NAME = 2 };

// Says that a call is held (CONTROL.held).
static void markHeld(void) {
    char marker[PATH_MAX];
    snprintf(marker, sizeof marker, "%s.held", control);
    int fd = open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
}

// Holds the call while told to; then 0, or the error a changing call gets.
static int enter(int changes) {
    const struct timespec step = {0, 2 * 1000 * 1000};
    enum Mode now;
    int marked = 0;
    while ((now = mode()) == HOLD || (now == HOLD_NEW && changes == MAKES_NAME)) {
        if (!marked) markHeld();
        marked = 1;
        nanosleep(&step, NULL);
    }
    if (changes && now == ENOSPC_MODE) return -ENOSPC;
    if (changes && now == EROFS_MODE) return -EROFS;
    return 0;
}

static void real(char* out, const char* path) { snprintf(out, PATH_MAX, "%s%s", backing, path); }

#define ENTER(changes)              \
    do {                            \
        int held = enter(changes);  \
        if (held != 0) return held; \
    } while (0)

static int fs_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    ENTER(0);
    if (fi != NULL) return fstat((int)fi->fh, st) == 0 ? 0 : -errno;
    char p[PATH_MAX];
    real(p, path);
    return lstat(p, st) == 0 ? 0 : -errno;
}

static int fs_readlink(const char* path, char* buf, size_t size) {
    ENTER(0);
    char p[PATH_MAX];
    real(p, path);
    ssize_t n = readlink(p, buf, size - 1);
    if (n < 0) return -errno;
    buf[n] = '\0';
    return 0;
}

static int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset,
                      struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
    (void)offset;
    (void)fi;
    (void)flags;
    ENTER(0);
    char p[PATH_MAX];
    real(p, path);
    DIR* dir = opendir(p);
    if (dir == NULL) return -errno;
    struct dirent* entry;
    while ((entry = readdir(dir)) != NULL) {
        if (fill(buf, entry->d_name, NULL, 0, 0) != 0) break;
    }
    closedir(dir);
    return 0;
}

static int fs_mknod(const char* path, mode_t mode, dev_t rdev) {
    ENTER(MAKES_NAME);
    char p[PATH_MAX];
    real(p, path);
    int r = S_ISFIFO(mode) ? mkfifo(p, mode) : mknod(p, mode, rdev);
    return r == 0 ? 0 : -errno;
}

static int fs_mkdir(const char* path, mode_t mode) {
    ENTER(MAKES_NAME);
    char p[PATH_MAX];
    real(p, path);
    return mkdir(p, mode) == 0 ? 0 : -errno;
}

static int fs_unlink(const char* path) {
    ENTER(1);
    char p[PATH_MAX];
    real(p, path);
    return unlink(p) == 0 ? 0 : -errno;
}

static int fs_rmdir(const char* path) {
    ENTER(1);
    char p[PATH_MAX];
    real(p, path);
    return rmdir(p) == 0 ? 0 : -errno;
}

static int fs_symlink(const char* from, const char* to) {
    ENTER(MAKES_NAME);
    char p[PATH_MAX];
    real(p, to);
    return symlink(from, p) == 0 ? 0 : -errno;
}

static int fs_rename(const char* from, const char* to, unsigned int flags) {
    ENTER(1);
    if (flags != 0) return -EINVAL;
    char a[PATH_MAX];
    char b[PATH_MAX];
    real(a, from);
    real(b, to);
    return rename(a, b) == 0 ? 0 : -errno;
}

static int fs_link(const char* from, const char* to) {
    ENTER(MAKES_NAME);
    char a[PATH_MAX];
    char b[PATH_MAX];
    real(a, from);
    real(b, to);
    return link(a, b) == 0 ? 0 : -errno;
}

static int fs_chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
    ENTER(1);
    if (fi != NULL) return fchmod((int)fi->fh, mode) == 0 ? 0 : -errno;
    char p[PATH_MAX];
    real(p, path);
    return chmod(p, mode) == 0 ? 0 : -errno;
}

static int fs_chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
    ENTER(1);
    if (fi != NULL) return fchown((int)fi->fh, uid, gid) == 0 ? 0 : -errno;
    char p[PATH_MAX];
    real(p, path);
    return lchown(p, uid, gid) == 0 ? 0 : -errno;
}

static int fs_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
    ENTER(1);
    if (fi != NULL) return ftruncate((int)fi->fh, size) == 0 ? 0 : -errno;
    char p[PATH_MAX];
    real(p, path);
    return truncate(p, size) == 0 ? 0 : -errno;
}

static int fs_utimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
    ENTER(1);
    if (fi != NULL) return futimens((int)fi->fh, tv) == 0 ? 0 : -errno;
    char p[PATH_MAX];
    real(p, path);
    return utimensat(AT_FDCWD, p, tv, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

static int fs_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
    ENTER(MAKES_NAME);
    char p[PATH_MAX];
    real(p, path);
    int fd = open(p, fi->flags | O_CLOEXEC, mode);
    if (fd < 0) return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int fs_open(const char* path, struct fuse_file_info* fi) {
    ENTER((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC) != 0);
    char p[PATH_MAX];
    real(p, path);
    int fd = open(p, fi->flags | O_CLOEXEC);
    if (fd < 0) return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int fs_read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    (void)path;
    ENTER(0);
    ssize_t n = pread((int)fi->fh, buf, size, offset);
    return n < 0 ? -errno : (int)n;
}

static int fs_write(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    (void)path;
    ENTER(1);
    // Appending descriptors go to the end whatever the offset says.
    ssize_t n =
        (fi->flags & O_APPEND) != 0 ? write((int)fi->fh, buf, size) : pwrite((int)fi->fh, buf, size, offset);
    return n < 0 ? -errno : (int)n;
}

static int fs_statfs(const char* path, struct statvfs* st) {
    ENTER(0);
    char p[PATH_MAX];
    real(p, path);
    return statvfs(p, st) == 0 ? 0 : -errno;
}

static int fs_flush(const char* path, struct fuse_file_info* fi) {
    (void)path;
    (void)fi;
    ENTER(0);
    return 0;
}

static int fs_release(const char* path, struct fuse_file_info* fi) {
    (void)path;
    close((int)fi->fh);
    return 0;
}

static int fs_fsync(const char* path, int datasync, struct fuse_file_info* fi) {
    (void)path;
    ENTER(1);
    int r = datasync ? fdatasync((int)fi->fh) : fsync((int)fi->fh);
    return r == 0 ? 0 : -errno;
}

static void* fs_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    (void)conn;
    // Nothing cached: every look at a name or an attribute is a call, as
    // on a network file system that must be asked.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->use_ino = 1;
    cfg->direct_io = 1;
    return NULL;
}

static const struct fuse_operations operations = {
    .getattr = fs_getattr,
    .readlink = fs_readlink,
    .mknod = fs_mknod,
    .mkdir = fs_mkdir,
    .unlink = fs_unlink,
    .rmdir = fs_rmdir,
    .symlink = fs_symlink,
    .rename = fs_rename,
    .link = fs_link,
    .chmod = fs_chmod,
    .chown = fs_chown,
    .truncate = fs_truncate,
    .open = fs_open,
    .read = fs_read,
    .write = fs_write,
    .statfs = fs_statfs,
    .flush = fs_flush,
    .release = fs_release,
    .fsync = fs_fsync,
    .readdir = fs_readdir,
    .init = fs_init,
    .create = fs_create,
    .utimens = fs_utimens,
};

static void endNow(int sig) {
    (void)sig;
    _exit(0);
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: holdfs BACKING MOUNTPOINT CONTROL\n");
        return 2;
    }
    static char backingPath[PATH_MAX];
    if (realpath(argv[1], backingPath) == NULL) {
        perror(argv[1]);
        return 1;
    }
    backing = backingPath;
    control = argv[3];
    // Installed first: libfuse leaves a handler that is already there alone,
    // and its own would wait for held calls to end.
    signal(SIGTERM, endNow);
    signal(SIGINT, endNow);
    umask(0);
    char* args[] = {argv[0], argv[2], "-f", "-o", "fsname=holdfs,subtype=holdfs,default_permissions", NULL};
    return fuse_main(5, args, &operations, NULL);
}

#include "control/mainLoop.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FJson.h"
#include "control/controlCenter.h"
#include "control/dataCenter.h"
#include "foundation/logger.h"
#include "foundation/uniqueFd.h"
#include "os/localtionDefsBase.h"
#include "os/osInterfaceBase.h"
#include "services/logChannelBase.h"
#include "services/uiInterfaceBase.h"
#include "services/updateManagerBase.h"
#include "tunnel/gatewayInterface.h"

namespace {

// Set by the signal handler, which does nothing else (no lock is safe there);
// the main loop turns it into the exit flag and its log lines.
volatile sig_atomic_t exit_signal = 0;
std::atomic<bool> exit_flag{false};

void signal_handler(int sig)
{
    if (sig == SIGINT || sig == SIGTERM || sig == SIGUSR1)
        exit_signal = 1;
}

void install_signal_handlers()
{
    struct sigaction sa {};
    sa.sa_handler = signal_handler;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGUSR1})
        sigaction(sig, &sa, nullptr);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, nullptr);
    sigaction(SIGHUP, &ign, nullptr);
}

int clamp_log_level(long level)
{
    if (level < 0)
        return 0;
    if (level > 7)
        return 5;
    return int(level);
}

// The process id at the start of the PID file's text; 0 when it names none.
long read_pid_text(int fd)
{
    char buf[65];
    ssize_t n = read(fd, buf, 64);
    if (n <= 0)
        return 0;
    buf[n] = '\0';
    char *end = nullptr;
    errno = 0;
    long pid = strtol(buf, &end, 10);
    if (end == buf || errno != 0)
        return 0;
    return pid;
}

// Only a positive id other than our own names another process: kill(0) and
// kill(-1) address groups and always succeed.
bool names_live_process(long pid)
{
    if (pid <= 0 || pid > INT32_MAX || pid == long(getpid()))
        return false;
    return kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

// The PID file, open and locked (flock) for the daemon's life: the lock, not
// the text, decides which of two daemons started together goes on.
uniqueFd pid_lock;

void close_all_descriptors()
{
    // The log file is opened again lazily, so its number is never reused
    // under it by another descriptor.
    logger_instance().close_file();
    // All but the PID file's lock.
    const int keep = pid_lock.get();
    bool closed = keep < 0 ? close_range(0, ~0U, 0) == 0
                           : (keep == 0 || close_range(0, unsigned(keep) - 1, 0) == 0) &&
                                 close_range(unsigned(keep) + 1, ~0U, 0) == 0;
    if (!closed) {
        for (int fd = getdtablesize(); fd >= 0; --fd)
            if (fd != keep)
                close(fd);
    }
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd == 0) {
        dup2(0, 1);
        dup2(0, 2);
    }
}

} // namespace

void daemonShutdown()
{
    OLOG(LL_I, LM_CTL, "\nreceived exit signal.\n");
    exit_flag = true;
}

bool shutdown_requested() { return exit_flag.load(); }

bool daemonize(bool daemon)
{
    if (daemon) {
        fflush(nullptr);
        pid_t pid = fork();
        if (pid < 0) {
            printf("Could not fork() child process\n");
            return false;
        }
        if (pid > 0) {
            if (waitpid(pid, nullptr, 0) == pid)
                _exit(0);
            // Otherwise go on as the child does.
        } else {
            umask(027);
            if (setsid() < 0) {
                printf("Could not create session for new process group.\n");
                return false;
            }
            fflush(nullptr);
            pid_t second = fork();
            if (second < 0) {
                printf("Could not fork() child process\n");
                return false;
            }
            if (second > 0)
                _exit(0);
        }
    }
    install_signal_handlers();
    return true;
}

int pid_file_live_process(const char *path)
{
    uniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return 0;
    long pid = read_pid_text(fd.get());
    return names_live_process(pid) ? int(pid) : 0;
}

namespace {

bool same_file(int fd, const char *path)
{
    struct stat held {}, named {};
    return fstat(fd, &held) == 0 && lstat(path, &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

} // namespace

bool check_pid_file(const char *path)
{
    // Our own lock on this very file (a second check by the same process).
    if (pid_lock && same_file(pid_lock.get(), path))
        pid_lock.reset();
    uniqueFd fd;
    bool locked = false;
    // A daemon that is stopping removes the file before it drops the lock: a
    // lock taken on a file no longer under that name is tried again.
    for (int attempt = 0; attempt < 3 && !locked; ++attempt) {
        // Root opens this in a world-writable directory: never through a link.
        fd.reset(open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            printf("Could not open PID file %s\n", path);
            return false;
        }
        if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            break;
        locked = same_file(fd.get(), path);
    }
    fchmod(fd.get(), 0600);
    long pid = read_pid_text(fd.get());
    // Locked by another instance (which may not have written its id yet), or
    // naming a live process: refused alike.
    if (!locked || names_live_process(pid)) {
        printf("You cannot run multiple %s instances : process exists pid %d \n", SERVICE_WORD,
               pid > 0 && pid <= INT32_MAX ? int(pid) : 0);
        return false;
    }
    if (ftruncate(fd.get(), 0) != 0 || lseek(fd.get(), 0, SEEK_SET) != 0) {
        printf("Failed to write process id into PID file.\n");
        return false;
    }
    char text[32];
    int len = snprintf(text, sizeof text, "%d\n", int(getpid()));
    if (write(fd.get(), text, size_t(len)) != len) {
        printf("Failed to write process id into PID file.\n");
        return false;
    }
    // Kept open (and locked) until the daemon ends; a lock on another file
    // held before is dropped.
    pid_lock = std::move(fd);
    return true;
}

void write_status_file(runContext &ctx, std::string &last_text)
{
    if (ctx.status_file.empty())
        return;
    dataCenter &data = dataCenter::instance();
    uint32_t state = data.get_status();
    if (state == ctx.last_status)
        return;
    ctx.last_status = state;

    FJson status(JT_OBJECT);
    status["status"] = state;
    if (state == CS_CONNECTED) {
        FJson info(JT_OBJECT);
        info["account"] = data.get_current_account_name();
        info["domain"] = data.get_own_device_name();
        info["ip"] = ip_to_string(data.get_vip());
        info["network"] = data.find_network_name(data.get_account_network_id());
        status["data"] = info;
    } else if (state == CS_DISCONNECTED) {
        status["disconnect_reason"] = data.get_disconnect_reason();
    }
    std::string text = status.toString();
    if (text == last_text)
        return;
    FILE *f = fopen(ctx.status_file.c_str(), "we");
    if (!f)
        return;
    if (fwrite(text.data(), 1, text.size(), f) == text.size())
        last_text = text;
    fclose(f);
}

int run(runContext &ctx, int argc, char **argv)
{
    static const struct option long_options[] = {
        {"daemon", no_argument, nullptr, 'd'},
        {"core", no_argument, nullptr, 'c'},
        {"version", no_argument, nullptr, 'v'},
        {"log", required_argument, nullptr, 'l'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    bool daemon = false, core = false, log_given = false;
    int log_level = 0;
    optind = 1;
    for (int opt; (opt = getopt_long(argc, argv, "cdvhl:", long_options, nullptr)) != -1;) {
        switch (opt) {
        case 'd':
            daemon = true;
            break;
        case 'c':
            core = true;
            break;
        case 'v':
            printf("TARV service version %s\n", ctx.defs ? ctx.defs->get_version().c_str() : "");
            return 0;
        case 'h':
            printf("Usage: %s [-h|--help] [-v|--version] [-d|--daemon]\n", argv[0]);
            return 0;
        case 'l':
            log_given = true;
            log_level = clamp_log_level(strtol(optarg, nullptr, 10));
            break;
        default:
            break;
        }
    }

    char pid_path[PID_PATH_MAX + 1];
    snprintf(pid_path, sizeof pid_path, "%s/%s%s", ctx.pid_dir.c_str(),
             ctx.defs ? ctx.defs->get_log_name().c_str() : "", ".pid");

    // A second instance is refused before daemonising, so that the refusal
    // is the foreground process's exit status.
    if (daemon) {
        if (int other = pid_file_live_process(pid_path)) {
            printf("You cannot run multiple %s instances : process exists pid %d \n", SERVICE_WORD, other);
            return 1;
        }
    }

    daemonize(daemon);

    if (core) {
        struct rlimit unlimited {RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_CORE, &unlimited);
        printf("Core file enabled.\n");
    }

    dataCenter &data = dataCenter::instance();
    data.set_local_defs(ctx.defs);

    if (!check_pid_file(pid_path))
        return 1;

    if (daemon) {
        printf("Run %s success.\n", SERVICE_WORD);
        fflush(nullptr);
        close_all_descriptors();
    }

    controlCenter &control = controlCenter::instance();
    control.set_gateway(ctx.gateway);
    control.set_os(ctx.os);
    if (ctx.gateway)
        ctx.gateway->set_tun(ctx.tun);
    control.set_notifier(ctx.notifier);

    if (!ctx.device_info_file.empty() && ctx.os)
        ctx.os->load_device_info(ctx.device_info_file);

    logger &log = logger_instance();
    if (log_given) {
        printf("log level %d\n", log_level);
        fflush(stdout);
        log.set_level_locked(true);
        log.set_threshold(log_level);
        log.set_module_mask(0xFFFFFFFFu);
    } else {
        log.set_threshold(LL_I);
        log.set_module_mask(0xFFFFFFFFu);
    }

    if (ctx.log_channel) {
        control.set_log_channel(ctx.log_channel);
        log.set_sink(ctx.log_channel);
    }
    if (ctx.updater) {
        control.set_updater(ctx.updater);
        ctx.updater->start();
    }

    // A tunnel left up by a crash: give the machine its routes and resolver
    // file back before anything else runs (a no-op without a pending backup).
    if (ctx.os)
        ctx.os->restore_network_info();

    if (!control.init()) {
        OLOG(LL_E, LM_CTL, "init controlModel fail");
        if (ctx.updater) {
            ctx.updater->stop();
            ctx.updater->wait_stop();
        }
        return 0;
    }

    data.init();
    if (ctx.autologin)
        data.set_auto_logon(true);
    // Device auto-registration (auto_register) runs here once the
    // registration service exists; no entry turns it on yet.

    if (ctx.ui)
        ctx.ui->start();
    control.start();

    std::string status_text;
    while (!exit_flag.load()) {
        write_status_file(ctx, status_text);
        if (exit_signal) {
            OLOG(LL_I, LM_CTL, "Daemon exiting");
            daemonShutdown();
            break;
        }
        if (ctx.keep_running && !ctx.keep_running(&ctx))
            break;
        sleep(1);
    }

    if (ctx.ui)
        ctx.ui->stop();
    if (ctx.updater) {
        ctx.updater->stop();
        ctx.updater->wait_stop();
    }
    control.stop();
    write_status_file(ctx, status_text);
    OLOG(LL_I, LM_CTL, "service stopped.");
    unlink(pid_path);
    pid_lock.reset();
    return 0;
}

#include "mainLoop.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FJson.h"
#include "control/dataCenter.h"
#include "daemonRoot.h"
#include "foundation/logger.h"
#include "os/localtionDefsBase.h"
#include "os/stateFile.h"
#include "services/deviceAutoRegister.h"

namespace {

// Set by the signal handler, which does nothing else (no lock is safe there);
// the main loop turns it into the exit flag and its log lines.
volatile sig_atomic_t exit_signal = 0;
std::atomic<bool> exit_flag{false};
// An eventfd the main loop sleeps on; the signal handler and a shutdown
// request write to it (write is safe in a handler), -1 before the loop runs.
volatile sig_atomic_t exit_wake_fd = -1;

void wake_main_loop()
{
    const int fd = exit_wake_fd;
    if (fd < 0)
        return;
    const uint64_t one = 1;
    const int saved = errno;
    (void)!write(fd, &one, sizeof one);
    errno = saved;
}

void signal_handler(int sig)
{
    if (sig == SIGINT || sig == SIGTERM || sig == SIGUSR1) {
        exit_signal = 1;
        wake_main_loop();
    }
}

// The main loop's pause: until an exit signal or a shutdown request, or a
// second when something must be looked at each second (the status file, the
// list file, the test hook). Without an eventfd it is the second.
void main_loop_pause(bool each_second)
{
    const int fd = exit_wake_fd;
    if (fd < 0) {
        sleep(1);
        return;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, each_second ? 1000 : -1) > 0) {
        uint64_t count = 0;
        (void)!read(fd, &count, sizeof count);
    }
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

// The write end of the pipe the foreground of "-d" waits on: the daemon
// writes one byte there once it has started ('0') or refused to ('1').
int start_report_fd = -1;

void report_start(bool started)
{
    if (start_report_fd < 0)
        return;
    fflush(nullptr); // what the daemon printed comes before the foreground ends
    const char byte = started ? '0' : '1';
    ssize_t n;
    do
        n = write(start_report_fd, &byte, 1);
    while (n < 0 && errno == EINTR);
    close(start_report_fd);
    start_report_fd = -1;
}

// The foreground of "-d": waits until the daemon reports, then ends with its
// outcome (1 also when the daemon ended without a word).
[[noreturn]] void wait_for_start_report(int fd)
{
    char byte = 0;
    ssize_t n;
    do
        n = read(fd, &byte, 1);
    while (n < 0 && errno == EINTR);
    if (n != 1) {
        printf("%s ended before it started.\n", SERVICE_WORD);
        fflush(nullptr);
        _exit(1);
    }
    _exit(byte == '0' ? 0 : 1);
}

// Why a folder of the daemon's cannot be used, for the refusal line.
const char *folder_problem(int err)
{
    switch (err) {
    case ELOOP:
        return "it is a symbolic link";
    case ENOTDIR:
        return "it is not a folder";
    case EPERM:
        return "it belongs to another user";
    default:
        return strerror(err);
    }
}

// The folders the daemon writes in (its state and its log), made when
// missing; a link or anything not the daemon's own is refused, never followed.
bool prepare_folders(localtionDefsBase *defs)
{
    if (!defs)
        return true;
    for (const std::string &dir : {defs->get_config_dir(), defs->get_log_dir()}) {
        if (dir.empty())
            continue;
        int err = stateFile::ensure_directory(dir, 0755);
        if (err != 0) {
            printf("Could not use folder %s: %s.\n", dir.c_str(), folder_problem(err));
            OLOG(LL_E, LM_CTL, "Could not use folder %s: %s.", dir.c_str(), folder_problem(err));
            return false;
        }
    }
    return true;
}

// True while neither an exit signal nor the entry's keep_running asks to stop.
bool may_go_on(runContext &ctx)
{
    if (exit_signal || exit_flag.load())
        return false;
    return !ctx.keep_running || ctx.keep_running(&ctx);
}

// Sleeps in one-second steps, so an exit signal ends the pause within one.
void pause_seconds(runContext &ctx, unsigned seconds)
{
    for (unsigned i = 0; i < seconds && may_go_on(ctx); ++i)
        sleep(1);
}

void close_all_descriptors()
{
    // The log file is opened again lazily, so its number is never reused
    // under it by another descriptor.
    logger_instance().close_file();
    // All but the PID file's lock.
    const int keep = pid_file_descriptor();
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
    wake_main_loop();
}

bool shutdown_requested()
{
    return exit_flag.load();
}

bool daemonize(bool daemon)
{
    if (daemon) {
        fflush(nullptr);
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0) {
            printf("Could not fork() child process\n");
            return false;
        }
        pid_t pid = fork();
        if (pid < 0) {
            printf("Could not fork() child process\n");
            close(report[0]);
            close(report[1]);
            return false;
        }
        if (pid > 0) {
            close(report[1]);
            waitpid(pid, nullptr, 0);
            wait_for_start_report(report[0]);
        }
        close(report[0]);
        start_report_fd = report[1];
        umask(027);
        if (setsid() < 0) {
            printf("Could not create session for new process group.\n");
            report_start(false);
            _exit(1);
        }
        fflush(nullptr);
        pid_t second = fork();
        if (second < 0) {
            printf("Could not fork() child process\n");
            report_start(false);
            _exit(1);
        }
        if (second > 0) {
            close(start_report_fd);
            _exit(0);
        }
    }
    install_signal_handlers();
    return true;
}

void write_status_file(runContext &ctx, dataCenter &data, std::string &last_text)
{
    if (ctx.status_file.empty())
        return;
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

void reload_list_file(runContext &ctx, dataCenter &data)
{
    struct stat st {};
    if (stat(ctx.list_file.c_str(), &st) != 0)
        return;
    if (st.st_mtim.tv_sec == ctx.list_mtime.tv_sec && st.st_mtim.tv_nsec == ctx.list_mtime.tv_nsec)
        return;
    FILE *f = fopen(ctx.list_file.c_str(), "re");
    if (!f)
        return;
    proxy_auto_config &list = data.proxy_list();
    list.configure(true, std::string(), false);
    // A line longer than the buffer comes in pieces, each its own pattern.
    char line[LIST_LINE_MAX + 1];
    while (fgets(line, sizeof line, f)) {
        char *end = strchr(line, '\n');
        if (end)
            *end = 0;
        list.add_pattern(line);
    }
    fclose(f);
    ctx.list_mtime = st.st_mtim;
}

namespace {

// What the command line asks for.
struct startOptions {
    bool daemon = false;
    bool core = false;
    bool log_given = false;
    int log_level = 0;
};

// Reads the options; -1 to go on, else the exit status of a run that only
// printed (the version, the usage).
int read_options(runContext &ctx, int argc, char **argv, startOptions &opts)
{
    static const struct option long_options[] = {
        {"daemon", no_argument, nullptr, 'd'},  {"core", no_argument, nullptr, 'c'},
        {"version", no_argument, nullptr, 'v'}, {"log", required_argument, nullptr, 'l'},
        {"help", no_argument, nullptr, 'h'},    {nullptr, 0, nullptr, 0},
    };
    optind = 1;
    for (int opt; (opt = getopt_long(argc, argv, "cdvhl:", long_options, nullptr)) != -1;) {
        switch (opt) {
        case 'd':
            opts.daemon = true;
            break;
        case 'c':
            opts.core = true;
            break;
        case 'v':
            printf("TARV service version %s\n", ctx.defs ? ctx.defs->get_version().c_str() : "");
            return 0;
        case 'h':
            printf("Usage: %s [-h|--help] [-v|--version] [-d|--daemon]\n", argv[0]);
            return 0;
        case 'l':
            opts.log_given = true;
            opts.log_level = clamp_log_level(strtol(optarg, nullptr, 10));
            break;
        default:
            break;
        }
    }
    return -1;
}

// Becomes the daemon: a second instance refused before daemonising (so that
// the refusal is the foreground process's exit status), the fork into the
// background when asked, core files when asked. False: exit with 1.
bool become_daemon(const startOptions &opts, const char *pid_path)
{
    if (opts.daemon) {
        if (int other = pid_file_live_process(pid_path)) {
            printf("You cannot run multiple %s instances : process exists pid %d \n", SERVICE_WORD,
                   other > 0 ? other : 0);
            return false;
        }
    }
    if (!daemonize(opts.daemon))
        return false;
    if (opts.core) {
        struct rlimit unlimited {
            RLIM_INFINITY, RLIM_INFINITY
        };
        setrlimit(RLIMIT_CORE, &unlimited);
        printf("Core file enabled.\n");
    }
    return true;
}

// Takes the process: the log, the PID file and the daemon's folders, then
// the report of the start to the foreground and the inherited descriptors
// closed. False: refused (reported, exit with 1).
bool take_process(runContext &ctx, const startOptions &opts, const char *pid_path)
{
    // The log is set up before anything can refuse the start, so that a
    // refusal is logged too.
    logger &log = logger_instance();
    if (ctx.defs)
        log.set_location(ctx.defs->get_log_dir().c_str(), ctx.defs->get_log_name().c_str());
    log.set_level_locked(opts.log_given);
    log.set_threshold(opts.log_given ? opts.log_level : int(LL_I));
    log.set_module_mask(0xFFFFFFFFu);

    if (mkdir(ctx.pid_dir.c_str(), 0755) == 0)
        chmod(ctx.pid_dir.c_str(), 0755); // the umask does not decide the mode
    if (!check_pid_file(pid_path)) {
        report_start(false);
        return false;
    }
    if (!prepare_folders(ctx.defs)) {
        release_pid_file(pid_path);
        report_start(false);
        return false;
    }
    if (opts.daemon) {
        printf("Run %s success.\n", SERVICE_WORD);
        report_start(true);
        close_all_descriptors();
    }
    return true;
}

// Registers the device until it has an account or the daemon is asked to stop.
void register_device(runContext &ctx, deviceAutoRegister &reg)
{
    for (;;) {
        int result = reg.start_register(true);
        if (result == RR_OK || result == RR_HAS_ACCOUNT || !may_go_on(ctx))
            return;
        pause_seconds(ctx, result == RR_UNREACHABLE ? 2 : 60);
        if (!may_go_on(ctx))
            return;
    }
}

// Until an exit signal, a shutdown request or the entry's keep_running ends
// it: the status file and the list file looked at, else asleep.
void main_loop(runContext &ctx, dataCenter &data, std::string &status_text)
{
    // Created here, after the daemon closed the descriptors it inherited.
    if (exit_wake_fd < 0)
        exit_wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    const bool each_second = !ctx.status_file.empty() || ctx.reload_list || ctx.keep_running != nullptr;
    while (!exit_flag.load()) {
        write_status_file(ctx, data, status_text);
        if (ctx.reload_list)
            reload_list_file(ctx, data);
        if (exit_signal) {
            OLOG(LL_I, LM_CTL, "Daemon exiting");
            daemonShutdown();
            break;
        }
        if (ctx.keep_running && !ctx.keep_running(&ctx))
            break;
        main_loop_pause(each_second);
    }
}

} // namespace

int run(runContext &ctx, int argc, char **argv)
{
    startOptions opts;
    if (int status = read_options(ctx, argc, argv, opts); status >= 0)
        return status;
    char pid_path[PID_PATH_MAX + 1];
    snprintf(pid_path, sizeof pid_path, "%s/%s%s", ctx.pid_dir.c_str(),
             ctx.defs ? ctx.defs->get_log_name().c_str() : "", ".pid");
    if (!become_daemon(opts, pid_path) || !take_process(ctx, opts, pid_path))
        return 1;

    daemonRoot root(ctx);
    root.wire();
    if (opts.log_given) {
        printf("log level %d\n", opts.log_level);
        fflush(stdout);
    }
    // Not a success when the control center cannot start: a service manager
    // restarts a daemon that failed.
    if (!root.start_services())
        return 1;
    if (root.wants_registration())
        register_device(ctx, root.registrar());
    root.start_connection();

    std::string status_text;
    main_loop(ctx, root.state(), status_text);

    root.stop();
    write_status_file(ctx, root.state(), status_text);
    OLOG(LL_I, LM_CTL, "service stopped.");
    release_pid_file(pid_path);
    return 0;
}

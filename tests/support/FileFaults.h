#pragma once

#include <condition_variable>
#include <csignal>
#include <functional>
#include <linux/capability.h>
#include <mutex>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

// A full disk, as the process sees it: no file may grow past `bytes` while
// the object lives (RLIMIT_FSIZE; SIGXFSZ is ignored, so a write that would
// pass the limit fails with EFBIG as on a full disk).
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &before_);
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = before_;
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() { Lift(); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    void Lift() { setrlimit(RLIMIT_FSIZE, &before_); }

private:
    rlimit before_{};
};

// A thread whose file access obeys the files' modes even when the tests run
// as root: it gives up the capabilities that let root past them
// (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH), which Linux keeps for each thread,
// so the rest of the test process keeps them. Run() executes a step on it and
// waits until it is done; whatever the step makes that belongs to its thread
// (a database connection) is to be made and dropped by steps.
class ModeBoundThread
{
public:
    ModeBoundThread() : thread_([this] { loop(); }) {}
    ~ModeBoundThread()
    {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    ModeBoundThread(const ModeBoundThread&) = delete;
    ModeBoundThread& operator=(const ModeBoundThread&) = delete;

    // False when the thread could not give up what it holds (then a read-only
    // file is writable to it as root).
    bool Bound()
    {
        Run([] {});
        return bound_;
    }

    void Run(std::function<void()> step)
    {
        std::unique_lock lock(mutex_);
        step_ = std::move(step);
        wake_.notify_all();
        wake_.wait(lock, [this] { return !step_; });
    }

private:
    void loop()
    {
        bound_ = geteuid() != 0 || dropOverrides();
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stop_ || bool(step_); });
            if (stop_)
                return;
            step_();
            step_ = nullptr;
            wake_.notify_all();
        }
    }

    static bool dropOverrides()
    {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (syscall(SYS_capget, &header, data) != 0)
            return false;
        const unsigned overrides = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
        data[0].effective &= ~overrides;
        data[0].permitted &= ~overrides;
        data[0].inheritable &= ~overrides;
        // The raw call changes the calling thread alone (glibc's wrappers
        // would not reach the others either, but there is none in libc).
        return syscall(SYS_capset, &header, data) == 0;
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::function<void()> step_;
    bool stop_ = false;
    bool bound_ = false;
    std::thread thread_;
};

#include "common/stop_signals.h"

#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

namespace {

std::atomic<int> g_signal{0};
std::atomic<bool> g_reported{false};  // the program printed its own line
sem_t g_first_signal;
char g_program[64];

static_assert(std::atomic<int>::is_always_lock_free);

void write_all(const char* text) {
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, text, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        left -= size_t(n);
    }
}

// Only async-signal-safe calls from here on.
void write_line(int signal) {
    write_all(g_program);
    write_all(": ");
    write_all(signal == SIGTERM ? "interrupted (SIGTERM)\n" : "interrupted (SIGINT)\n");
}

[[noreturn]] void end_now(int signal) {
    if (!g_reported.exchange(true)) write_line(signal);
    ::_exit(128 + signal);
}

void on_stop_signal(int signal) {
    int none = 0;
    if (!g_signal.compare_exchange_strong(none, signal)) end_now(g_signal.load());
    const int saved = errno;
    ::sem_post(&g_first_signal);
    errno = saved;
}

}  // namespace

void install_stop_signals(const char* program) {
    std::strncpy(g_program, program, sizeof g_program - 1);
    ::sem_init(&g_first_signal, 0, 0);
    // The watchdog must not take the signals itself: it is started with them blocked.
    sigset_t stops, previous;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, &previous);
    std::thread([] {
        while (::sem_wait(&g_first_signal) != 0) {
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(STOP_GRACE_S));
        end_now(g_signal.load());
    }).detach();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool stop_requested() {
    return g_signal.load() != 0;
}

int interrupted_status() {
    const int signal = g_signal.load();
    return signal == 0 ? 0 : 128 + signal;
}

int report_interrupted() {
    if (!g_reported.exchange(true)) write_line(g_signal.load());
    return interrupted_status();
}

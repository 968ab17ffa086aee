// The two error kinds of the blocking protocol clients: nothing usable arrived in time, or
// something arrived but was wrong or refused. Both carry the text shown to the operator and,
// where one failure led to another, the earlier one as the cause. Apart from them, the end of
// a client's work because its thread was asked to stop.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

class OtaError : public std::runtime_error {
  public:
    explicit OtaError(const std::string& text, std::exception_ptr cause = nullptr)
        : std::runtime_error(text), cause_(std::move(cause)) {}
    std::exception_ptr cause() const { return cause_; }

  private:
    std::exception_ptr cause_;
};

class OtaTimeoutError : public OtaError {
  public:
    using OtaError::OtaError;
};

class OtaRuntimeError : public OtaError {
  public:
    using OtaError::OtaError;
};

// The thread running the client was asked to stop (the program is closing). Deliberately no
// OtaError: a step that retries or falls back after a failure must not take it for one, and
// nothing more is sent once it is thrown.
class OtaInterrupted : public std::runtime_error {
  public:
    OtaInterrupted() : std::runtime_error("interrupted: the thread was asked to stop") {}
};

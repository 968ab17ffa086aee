// A file could not be created, written or closed; the text names the path and the reason.
#pragma once

#include <stdexcept>

class FileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

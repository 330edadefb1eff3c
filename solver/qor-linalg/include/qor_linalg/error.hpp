// Error kinds shared by every layer of the solver library.
//
// InternalError: a broken invariant (index out of range, lengths that differ).
//   A programming error of the caller; raised by QOR_CHECK, which is always on,
//   with the file, line and the failed condition in its text.
// UserError: a condition a script can cause (missing constraints, a bad
//   material, an unreadable file). Its what() is the complete sentence shown to
//   the user, lower case first letter and no closing full stop.
//
// OutOfMemory: a computation that would not fit in the available memory.
//
// QOR_ASSERT is the debug-only variant for checks on hot paths.
#pragma once

#include <stdexcept>
#include <string>

namespace qor {

class InternalError : public std::logic_error {
public:
    explicit InternalError(const std::string& what) : std::logic_error(what), message_(what) {}
    // what() adds the place of the failed check; message() is the text alone,
    // for hosts that show it to a user.
    InternalError(const std::string& message, const std::string& where)
        : std::logic_error(message + " (" + where + ")"), message_(message) {}
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

class UserError : public std::runtime_error {
public:
    explicit UserError(const std::string& what) : std::runtime_error(what) {}
};

// Memory a computation needs and cannot have, found before it allocates; its
// what() is the sentence for the user, naming both figures. No UserError:
// it passes the blocks that turn user errors into result texts.
class OutOfMemory : public std::runtime_error {
public:
    explicit OutOfMemory(const std::string& what) : std::runtime_error(what) {}
};

[[noreturn]] void fail_check(const char* file, int line, const char* cond, const std::string& msg);

}  // namespace qor

#define QOR_CHECK(cond, msg)                                          \
    do {                                                              \
        if (!(cond)) ::qor::fail_check(__FILE__, __LINE__, #cond, (msg)); \
    } while (0)

#ifdef NDEBUG
#define QOR_ASSERT(cond, msg) ((void)0)
#else
#define QOR_ASSERT(cond, msg) QOR_CHECK(cond, msg)
#endif

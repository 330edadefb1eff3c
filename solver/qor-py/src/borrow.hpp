// Borrow flag of a script-facing object, and the scopes that hold it.
//
// A signed 64-bit counter changed only by compare-and-exchange (it is also
// touched while the interpreter lock is released): 0 free, n > 0 held by n
// shared borrows, -1 held by one exclusive borrow. A method that changes the
// object takes the exclusive borrow, one that reads it a shared borrow; a
// borrow that cannot be taken fails at once with RuntimeError "Already
// borrowed" (exclusive wanted) or "Already mutably borrowed" (shared wanted)
// instead of waiting. A script function called during a computation may thus
// read the object, but not change it: the computation holds the exclusive
// borrow while it works and turns it into a shared one (ReadersAdmitted)
// while it calls the script function between two of its steps.
#pragma once

#include "args.hpp"
#include "errors.hpp"
#include "gil.hpp"

#include <atomic>
#include <cstdint>
#include <thread>

namespace _core {

class BorrowFlag {
public:
    std::int64_t value() const { return count_.load(); }

private:
    friend class SharedBorrow;
    friend class ExclusiveBorrow;
    friend class ReadersAdmitted;
    std::atomic<std::int64_t> count_{0};
};

class SharedBorrow {
public:
    explicit SharedBorrow(BorrowFlag& flag) : flag_(flag) {
        std::int64_t n = flag_.count_.load();
        do {
            if (n < 0) {
                PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
                throw PyErrorSet{};
            }
        } while (!flag_.count_.compare_exchange_weak(n, n + 1));
    }
    ~SharedBorrow() { flag_.count_.fetch_sub(1); }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;

private:
    BorrowFlag& flag_;
};

class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(BorrowFlag& flag) : flag_(flag) {
        std::int64_t free = 0;
        if (!flag_.count_.compare_exchange_strong(free, -1)) {
            PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
            throw PyErrorSet{};
        }
    }
    ~ExclusiveBorrow() { flag_.count_.store(0); }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

private:
    BorrowFlag& flag_;
};

// Taken, with the interpreter lock held, by the holder of an exclusive borrow of flag between
// two steps of its work, when the object's state is whole: for its lifetime the exclusive borrow
// counts as one shared borrow, so that a script function called meanwhile may read the object
// (SharedBorrow) but not change it (ExclusiveBorrow fails with "Already borrowed"). At its end
// the borrow is exclusive again, once readers on other threads have left (waiting for them
// with the lock released).
class ReadersAdmitted {
public:
    explicit ReadersAdmitted(BorrowFlag& flag) : flag_(flag) { flag_.count_.store(1); }
    ~ReadersAdmitted() {
        std::int64_t alone = 1;
        while (!flag_.count_.compare_exchange_weak(alone, -1)) {
            alone = 1;
            AllowThreads others;
            std::this_thread::yield();
        }
    }
    ReadersAdmitted(const ReadersAdmitted&) = delete;
    ReadersAdmitted& operator=(const ReadersAdmitted&) = delete;

private:
    BorrowFlag& flag_;
};

// A method of a script-facing object: binds the call to sig, then takes the
// borrow (SharedBorrow or ExclusiveBorrow) of flag, then runs body(args),
// which converts the arguments in parameter order. The borrow is released on
// every way out; every failure becomes its Python exception.
template <class Borrow, class F>
PyObject* borrowed_call(const Signature& sig, BorrowFlag& flag, PyObject* args, PyObject* kwargs, F body) noexcept {
    return guarded([&]() -> PyObject* {
        Args a(sig, args, kwargs);
        Borrow borrow(flag);
        return body(a);
    });
}

}  // namespace _core

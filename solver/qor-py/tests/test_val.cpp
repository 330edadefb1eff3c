/*
 * Checks how a Python argument becomes a C++ function of a point. from_py sorts the argument into
 * a constant or a callable, and into_fn ties it to a shared ErrorSlot and returns a function that
 * worker threads can call. A callable that fails gives zero instead of throwing, and its exception
 * goes into the slot, where the first one stays. The slot therefore has to be looked at after a
 * computation, with raise_if_set or check, since a zero alone does not reveal a failure. Callables
 * need the interpreter lock, constants do not.
 */
#include "embedded_python.hpp"

#include "gil.hpp"
#include "val.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

using namespace _core;
using qor_py_test::py_eval;
using qor_py_test::py_exec;
using qor_py_test::take_error;

namespace {

struct ConstCase {
    const char* expr;
    double value;
};

void PrintTo(const ConstCase& c, std::ostream* os) { *os << c.expr; }

class ValConstant : public ::testing::TestWithParam<ConstCase> {};

TEST_P(ValConstant, ConvertsLikeTheInterpreter) {
    Ref obj = py_eval(GetParam().expr);
    Val v = Val::from_py(obj.get());
    EXPECT_FALSE(v.is_fn());
    auto slot = ErrorSlot::make();
    // A constant ignores the point, so the coordinates passed here have no effect on the result.
    EXPECT_EQ(v.into_fn(slot)({1, 2, 3}), GetParam().value);
}

// -1.0 is also what PyFloat_AsDouble returns on failure, so a conversion has to ask the
// interpreter whether an error is set before it treats this value as one. An object that has just
// __index__ converts too.
INSTANTIATE_TEST_SUITE_P(Cases, ValConstant,
                         ::testing::Values(ConstCase{"2.5", 2.5}, ConstCase{"7", 7.0}, ConstCase{"True", 1.0},
                                           ConstCase{"-1.0", -1.0},
                                           ConstCase{"type('F', (), {'__float__': lambda s: 4.0})()", 4.0},
                                           ConstCase{"type('I', (), {'__index__': lambda s: 9})()", 9.0}));

TEST(Val, RefusesNonNumbersWithTypeError) {
    for (const char* expr : {"'1.5'", "None", "[1.0]"}) {
        Ref obj = py_eval(expr);
        EXPECT_THROW(Val::from_py(obj.get()), PyErrorSet) << expr;
        // Takes the pending exception before the next expression is evaluated, as Python code must
        // not be run with an error still set.
        EXPECT_EQ(take_error().type, "TypeError") << expr;
    }
}

TEST(Val, CallableComesFirstEvenIfItIsANumber) {
    // The object is a float worth 5.0 and callable as well. At (1, 2, 3) the call gives 1 + 20 +
    // 300 = 321, so a result of 5 would mean that the number was tried first.
    py_exec("class CallableNumber(float):\n    def __call__(self, x, y, z): return x + 10 * y + 100 * z\n");
    Ref obj = py_eval("CallableNumber(5.0)");
    Val v = Val::from_py(obj.get());
    ASSERT_TRUE(v.is_fn());
    auto slot = ErrorSlot::make();
    EXPECT_EQ(v.into_fn(slot)({1, 2, 3}), 321.0);
    EXPECT_FALSE(check(*slot));
}

// The same -1.0 ambiguity on the result side: the value must come through and leave the slot
// empty.
TEST(Val, MinusOneFromACallableIsAValue) {
    Ref obj = py_eval("lambda x, y, z: -1.0");
    auto slot = ErrorSlot::make();
    EXPECT_EQ(Val::from_py(obj.get()).into_fn(slot)({0, 0, 0}), -1.0);
    EXPECT_FALSE(check(*slot));
}

struct VecCase {
    const char* expr;
    Point value;
};

void PrintTo(const VecCase& c, std::ostream* os) { *os << c.expr; }

class VecValConstant : public ::testing::TestWithParam<VecCase> {};

// Extra items are dropped and missing ones become 0, so [1, 2, 3, 4] gives (1, 2, 3) and an empty
// tuple the zero vector.
TEST_P(VecValConstant, TakesTheFirstThreeItemsMissingOnesZero) {
    Ref obj = py_eval(GetParam().expr);
    VecVal v = VecVal::from_py(obj.get());
    EXPECT_FALSE(v.is_fn());
    EXPECT_EQ(v.constant(), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Cases, VecValConstant,
                         ::testing::Values(VecCase{"(3.0, 4.0)", {3, 4, 0}}, VecCase{"[1, 2, 3, 4]", {1, 2, 3}},
                                           VecCase{"[5]", {5, 0, 0}}, VecCase{"()", {0, 0, 0}},
                                           VecCase{"range(7, 10)", {7, 8, 9}}));

TEST(VecVal, RefusesTextAndNonSequences) {
    // A string is a sequence in Python, so it has to be refused explicitly. In the third case the
    // list itself is fine and the item 'x' causes the error.
    for (const char* expr : {"'abc'", "3.0", "[1.0, 'x']", "{1: 2}"}) {
        Ref obj = py_eval(expr);
        EXPECT_THROW(VecVal::from_py(obj.get()), PyErrorSet) << expr;
        EXPECT_EQ(take_error().type, "TypeError") << expr;
    }
}

TEST(VecVal, CallableResultReadLikeAnArgument) {
    // Two items are enough here as well: at (1, 2, 3) the result (1, 4) is padded to (1, 4, 0).
    Ref obj = py_eval("lambda x, y, z: (x, 2 * y)");
    auto slot = ErrorSlot::make();
    EXPECT_EQ((VecVal::from_py(obj.get()).into_fn(slot)({1, 2, 3})), (Point{1, 4, 0}));
    EXPECT_FALSE(check(*slot));
}

TEST(CallScalar, FailuresGiveThePlaceholderAndTheFirstErrorStays) {
    py_exec("calls = 0\n"
            "def first_key_then_zero(x, y, z):\n"
            "    global calls\n"
            "    calls += 1\n"
            "    if calls == 1: raise KeyError('first')\n"
            "    return 1 / 0\n");
    Ref fn = py_eval("first_key_then_zero");
    auto slot = ErrorSlot::make();
    // The first call raises KeyError and the other four ZeroDivisionError. All five give 0.0, and
    // the later errors must not replace the first.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(call_scalar(fn.get(), {0, 0, 0}, *slot), 0.0);
    // The error has been moved out of the interpreter into the slot. Left pending, it would
    // disturb the next Python call.
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_THROW(raise_if_set(*slot), PyErrorSet);
    auto raised = take_error();
    EXPECT_EQ(raised.type, "KeyError");
    // str() of a KeyError is the repr of its key, hence the inner quotes.
    EXPECT_EQ(raised.message, "'first'");
    // The traceback travels with the exception.
    Ref tb = Ref::steal(PyObject_GetAttrString(raised.value.get(), "__traceback__"));
    EXPECT_NE(tb.get(), Py_None);
    // The slot is empty afterwards.
    EXPECT_FALSE(check(*slot));
}

TEST(CallScalar, UnconvertibleResultIsTheCallablesError) {
    Ref fn = py_eval("lambda x, y, z: None");
    auto slot = ErrorSlot::make();
    EXPECT_EQ(call_scalar(fn.get(), {0, 0, 0}, *slot), 0.0);
    auto error = check(*slot);
    ASSERT_TRUE(error);
    // restore consumes the stored error, hence the move, and makes it the interpreter's pending
    // exception again, where take_error can find it.
    std::move(*error).restore();
    EXPECT_EQ(take_error().type, "TypeError");
}

// float() reads True in an array of no dimensions as 1, a NumPy complex number as its real
// part and a NumPy text as the number it spells: refused naming what the function gave. NumPy's
// numbers and arrays of one number are read.
struct GivenCase {
    const char* result;
    const char* refusal;  // nullptr: read as 2.5
};

void PrintTo(const GivenCase& c, std::ostream* os) { *os << c.result; }

class CallScalarGives : public ::testing::TestWithParam<GivenCase> {};

TEST_P(CallScalarGives, ReadsNumbersAndNamesTheRest) {
    py_exec("import numpy");
    Ref fn = py_eval(std::string("lambda x, y, z: ") + GetParam().result);
    auto slot = ErrorSlot::make();
    const double v = call_scalar(fn.get(), {0, 0, 0}, *slot);
    auto error = check(*slot);
    if (!GetParam().refusal) {
        EXPECT_FALSE(error);
        EXPECT_EQ(v, 2.5);
        return;
    }
    ASSERT_TRUE(error);
    std::move(*error).restore();
    const auto raised = take_error();
    EXPECT_EQ(raised.type, "TypeError");
    // The refusal text is a type name followed by the repr of the result.
    EXPECT_EQ(raised.message, std::string("a function f(x, y, z) gives a number, not ") + GetParam().refusal);
}

// The accepted results all equal 2.5, which float32 holds exactly, so the values can be compared
// without a tolerance.
INSTANTIATE_TEST_SUITE_P(
    Results, CallScalarGives,
    ::testing::Values(GivenCase{"numpy.array(True)", "bool array(True)"},
                      GivenCase{"numpy.bool_(False)", "bool False"},
                      GivenCase{"numpy.complex128(2.5 + 0j)", "complex128 (2.5+0j)"},
                      GivenCase{"2.5 + 0j", "complex (2.5+0j)"},
                      GivenCase{"numpy.array('2.5')", "ndarray array('2.5', dtype='<U3')"},
                      GivenCase{"[2.5]", "list [2.5]"}, GivenCase{"numpy.array(2.5)", nullptr},
                      GivenCase{"numpy.float32(2.5)", nullptr}, GivenCase{"numpy.int8(2) + 0.5", nullptr},
                      GivenCase{"numpy.array([2.5])", nullptr}, GivenCase{"__import__('fractions').Fraction(5, 2)", nullptr}));

TEST(CallVector, FailureGivesZeroVector) {
    Ref fn = py_eval("lambda x, y, z: 'text'");
    auto slot = ErrorSlot::make();
    EXPECT_EQ(call_vector(fn.get(), {1, 1, 1}, *slot), (Point{0, 0, 0}));
    auto error = check(*slot);
    ASSERT_TRUE(error);
    std::move(*error).restore();
    EXPECT_EQ(take_error().type, "TypeError");
}

TEST(ErrorSlot, PoisonedSlotReportsRuntimeErrorAndDropsOffers) {
    auto slot = ErrorSlot::make();
    // An exception that leaves the locked body marks the slot as poisoned and still reaches the
    // caller.
    EXPECT_THROW(slot->locked([] { throw std::runtime_error("thread died"); }), std::runtime_error);
    PyErr_SetString(PyExc_KeyError, "dropped");
    // The offered KeyError is cleared from the interpreter although the slot does not keep it.
    // What raise_if_set reports afterwards is the poisoning.
    store_current(*slot);
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_THROW(raise_if_set(*slot), PyErrorSet);
    auto raised = take_error();
    EXPECT_EQ(raised.type, "RuntimeError");
    EXPECT_EQ(raised.message, "callback error state poisoned");
}

// Runs body on `threads` workers with the lock released, failing (instead of
// hanging) when they do not finish.
template <class F>
void run_workers(int threads, F body) {
    // Declared before the futures and so destroyed after them: the workers need the interpreter
    // lock to finish, and it must stay released until the last one has been waited for.
    AllowThreads released;
    std::vector<std::future<void>> done;
    // std::launch::async forces a real thread. A deferred task would never become ready in
    // wait_for.
    for (int t = 0; t < threads; ++t) done.push_back(std::async(std::launch::async, body, t));
    for (auto& d : done)
        if (d.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "workers did not finish: deadlock";
            // Leaves the process at once. A normal return would run the destructors of the
            // futures, which block until their threads end, and so hang on the deadlock.
            std::_Exit(1);
        }
}

TEST(IntoFn, WorkerThreadsEvaluateCallablesAndReportTheFirstError) {
    py_exec("evaluations = 0\n"
            "def first_key_then_zero_div(x, y, z):\n"
            "    global evaluations\n"
            "    evaluations += 1\n"
            "    if evaluations == 1: raise KeyError('first')\n"
            "    if x > 10: return 1 / 0\n"
            "    return x + y\n");
    Ref fn = py_eval("first_key_then_zero_div");
    auto slot = ErrorSlot::make();
    ScalarFn f = Val::from_py(fn.get()).into_fn(slot);
    std::atomic<int> sum_ok{0};
    run_workers(8, [&](int t) {
        for (int i = 0; i < 200; ++i) {
            // The very first evaluation raises KeyError, and x from 11 to 19 divides by zero. Both
            // give 0.0, and the other points give x + y, which is not negative either, so v >= 0
            // holds at every point.
            double v = f({static_cast<double>(i % 20), static_cast<double>(t), 0});
            if (v >= 0) sum_ok.fetch_add(1);
        }
    });
    // 8 workers times 200 points make 1600 returned values. The Python counter must agree, which
    // shows that the callable is still run after an error has been stored.
    EXPECT_EQ(sum_ok.load(), 1600);
    Ref count = py_eval("evaluations");
    EXPECT_EQ(PyLong_AsLong(count.get()), 1600);
    EXPECT_THROW(raise_if_set(*slot), PyErrorSet);
    EXPECT_EQ(take_error().type, "KeyError");
}

// The workers call f without holding the lock, so any use of the interpreter on this path would be
// an error. 4 workers times 1000 calls give 4000.
TEST(IntoFn, ConstantNeverTouchesTheInterpreter) {
    auto slot = ErrorSlot::make();
    VectorFn f = VecVal(Point{1, 2, 3}).into_fn(slot);
    std::atomic<int> ok{0};
    // With the lock released, a constant must not need it.
    run_workers(4, [&](int) {
        for (int i = 0; i < 1000; ++i)
            if (f({0, 0, 0}) == Point{1, 2, 3}) ok.fetch_add(1);
    });
    EXPECT_EQ(ok.load(), 4000);
}

TEST(IntoFn, CallingThreadThatHoldsTheLockKeepsIt) {
    Ref fn = py_eval("lambda x, y, z: x * y * z");
    auto slot = ErrorSlot::make();
    ScalarFn f = Val::from_py(fn.get()).into_fn(slot);
    // The function takes the lock although this thread already has it. The acquisition must nest,
    // and its end must not give up the caller's own hold.
    EXPECT_EQ(f({2, 3, 4}), 24.0);
    // Still holding it: running Python here works.
    Ref r = py_eval("1 + 1");
    EXPECT_TRUE(r);
}

// The returned function owns what it needs: the block ends the life of fn, slot and v, and f must
// still be able to call the lambda and store its error. The weak pointer watches the slot without
// keeping it alive.
TEST(IntoFn, FunctionOutlivesTheValAndTheSlotOutlivesTheComputation) {
    ScalarFn f;
    std::weak_ptr<ErrorSlot> weak;
    {
        Ref fn = py_eval("lambda x, y, z: 1 / 0");
        auto slot = ErrorSlot::make();
        weak = slot;
        Val v = Val::from_py(fn.get());
        f = v.into_fn(slot);
    }
    // 1 / 0 fails inside the callable, so the placeholder comes back and the slot, now held
    // through f, contains the error.
    EXPECT_EQ(f({0, 0, 0}), 0.0);
    ASSERT_FALSE(weak.expired());
    // Dropping the last holder releases the callable and the stored error.
    f = nullptr;
    EXPECT_TRUE(weak.expired());
}

}  // namespace

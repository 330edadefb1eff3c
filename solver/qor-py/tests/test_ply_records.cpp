/*
 * Feeds Python dicts, tuples and lists, written as expressions, to the readers of ply materials,
 * laminates and fatigue data, and checks the records or errors that come back. Where an expression
 * uses a name such as carbon or steel, py_exec has to bind it before py_eval runs. Failures arrive
 * either as a pending Python exception or as a C++ ValueErr, and failure_of reduces both to a type
 * and a message that the case tables can compare.
 */
#include "embedded_python.hpp"

#include "ply_records.hpp"

#include <cmath>
#include <string>

using namespace _core;
using qor_py_test::py_eval;
using qor_py_test::py_exec;
using qor_py_test::take_error;

namespace {

constexpr const char* kCarbon = "{'E1': 140e9, 'E2': 10e9, 'nu12': 0.3, 'G12': 5e9}";

struct Failure {
    const char* expr;
    const char* type;
    const char* message;  // nullptr: not compared
};

// GoogleTest finds this overload by argument-dependent lookup and shows the expression when a case
// fails, instead of the raw bytes of the struct.
void PrintTo(const Failure& f, std::ostream* os) { *os << f.expr; }

// Runs f on the evaluated expression and returns the raised error.
template <class F>
qor_py_test::Raised failure_of(const char* expr, F f) {
    // Keeps the evaluated object alive while f works on the bare pointer.
    Ref obj = py_eval(expr);
    try {
        f(obj.get());
    } catch (const PyErrorSet&) {
        // PyErrorSet signals that the exception itself is pending in the interpreter, so the
        // details are fetched from there.
        return take_error();
    } catch (const ValueErr& e) {
        // A ValueErr has not been turned into a Python exception at this point, so the type name
        // is filled in by hand and the exception object stays empty.
        return {"ValueError", e.message(), {}};
    }
    ADD_FAILURE() << "no error for " << expr;
    return {};
}

TEST(Orthotropic, DefaultsOfATransverselyIsotropicPly) {
    Ref d = py_eval(kCarbon);
    const auto p = composites::orthotropic(d.get());
    // E3, nu13 and G13 were not given and take the values of E2, nu12 and G12, as the 2 and 3
    // directions of such a ply are alike.
    EXPECT_EQ(p.E3, 10e9);
    EXPECT_EQ(p.nu13, 0.3);
    EXPECT_EQ(p.G13, 5e9);
    EXPECT_EQ(p.nu23, 0.4);
    // G23 = E2 / (2 * (1 + nu23)), here 10e9 / (2 * 1.4).
    EXPECT_DOUBLE_EQ(p.G23, 10e9 / 2.8);
    EXPECT_EQ(p.alpha1, 0.0);
    EXPECT_EQ(p.alpha2, 0.0);
    EXPECT_EQ(p.alpha3, 0.0);
    EXPECT_FALSE(p.strengths.has_value());
}

TEST(Orthotropic, DependentDefaultsFollowGivenValues) {
    Ref d = py_eval("dict(E1=140e9, E2=9e9, nu12=0.3, G12=5e9, nu23=0.5, alpha2=3e-5, Xt=1, Xc=2, Yt=3, Yc=4, S=5)");
    const auto p = composites::orthotropic(d.get());
    // The given nu23 is used and not the default 0.4: 9e9 / (2 * 1.5) = 3e9. In the same way
    // alpha3 copies the given alpha2.
    EXPECT_DOUBLE_EQ(p.G23, 3e9);
    EXPECT_EQ(p.alpha3, 3e-5);
    ASSERT_TRUE(p.strengths.has_value());
    EXPECT_EQ(p.strengths->Yc, 4.0);
    EXPECT_EQ(p.strengths->S, 5.0);
}

class LaminateFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(LaminateFailure, ReportsTheFirstProblem) {
    py_exec(std::string("carbon = ") + kCarbon);
    const Failure& c = GetParam();
    qor_py_test::Raised r = failure_of(c.expr, [](PyObject* list) { composites::laminate(list); });
    EXPECT_EQ(r.type, c.type);
    if (c.message != nullptr) {
        EXPECT_EQ(r.message, c.message);
    }
}

// Messages count plies from 1. NaN needs care in the thickness check, because "thickness <= 0" is
// false for it. A tuple of the wrong length is a ValueError, but a list in place of the ply tuple
// is a TypeError.
INSTANTIATE_TEST_SUITE_P(
    Cases, LaminateFailure,
    ::testing::Values(
        Failure{"[]", "ValueError", "a laminate needs at least one ply"},
        Failure{"[(carbon, 1e-3, 0.0), (carbon, 0.0, 90.0)]", "ValueError", "ply 2 needs a positive thickness"},
        Failure{"[(carbon, float('nan'), 0.0)]", "ValueError", "ply 1 needs a positive thickness"},
        Failure{"[(carbon, 1e-3, float('nan'))]", "ValueError", "ply 1 angle is not a number"},
        Failure{"[(dict(carbon, G13=-1.0), 1e-3, 0.0)]", "ValueError", "ply 1: orthotropic moduli must be positive"},
        Failure{"[(carbon, 1e-3, 0.0), (carbon, 1e-3, 45.0, 'extra')]", "ValueError",
                "expected tuple of length 3, but got tuple of length 4"},
        Failure{"[(carbon, 1e-3)]", "ValueError", "expected tuple of length 3, but got tuple of length 2"},
        Failure{"[[carbon, 1e-3, 0.0]]", "TypeError", nullptr},
        Failure{"[(1.0, 1e-3, 0.0)]", "TypeError", nullptr},
        Failure{"[(carbon, '1mm', 0.0)]", "TypeError", nullptr},
        // Every ply is converted before the lay-up is checked.
        Failure{"[(carbon, 0.0, 0.0), (carbon, 1e-3, 0.0), ({'E1': 1.0}, 1e-3, 0.0)]", "ValueError",
                "orthotropic material needs 'E2'"},
        Failure{"[(carbon, 0.0, 0.0), (carbon, 1e-3, 0.0), (carbon, 1e-3, None)]", "TypeError", nullptr}));

TEST(Laminate, KeepsThePliesInOrderAndAcceptsSubclasses) {
    py_exec(std::string("carbon = ") + kCarbon +
            "\nclass Plies(list): pass\nclass Ply(tuple): pass\nclass Mat(dict): pass\n");
    // dict(carbon, E1=100e9) makes a changed copy, so the first ply still has 140e9. The integer
    // angle -45 is read as -45.0.
    Ref list = py_eval("Plies([Ply((Mat(carbon), 1e-3, 0.0)), (dict(carbon, E1=100e9), 2e-3, -45)])");
    const auto lam = composites::laminate(list.get());
    const auto& plies = lam.plies();
    ASSERT_EQ(plies.size(), 2u);
    EXPECT_EQ(plies[0].material.E1, 140e9);
    EXPECT_EQ(plies[1].material.E1, 100e9);
    EXPECT_EQ(plies[1].thickness, 2e-3);
    EXPECT_EQ(plies[1].angle, -45.0);
}

constexpr const char* kSteel =
    "{'E': 200e9, 'Su': 600e6, 'Sy': 400e6, 'sf': 900e6, 'b': -0.09, 'ef': 0.6, 'c': -0.6, 'Kp': 1e9, 'np': 0.15}";

class FatigueFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(FatigueFailure, ReportsTheFirstProblem) {
    py_exec(std::string("steel = ") + kSteel);
    const Failure& c = GetParam();
    qor_py_test::Raised r = failure_of(c.expr, [](PyObject* d) { composites::fatigue_material(d); });
    EXPECT_EQ(r.type, c.type);
    if (c.message != nullptr) {
        EXPECT_EQ(r.message, c.message);
    }
}

// With b alone given, the missing E is what gets reported, and a key set to None counts as
// missing. Sy above Su by one part in 1e11, 0.006 on 600e6, is already refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, FatigueFailure,
    ::testing::Values(
        Failure{"{k: v for k, v in steel.items() if k != 'np'}", "ValueError", "fatigue material needs 'np'"},
        Failure{"{'b': -0.1}", "ValueError", "fatigue material needs 'E'"},
        Failure{"dict(steel, Sy=None)", "ValueError", "fatigue material needs 'Sy'"},
        Failure{"dict(steel, b=0.1)", "ValueError", "fatigue exponents b and c must be negative"},
        Failure{"dict(steel, Kp=0.0)", "ValueError",
                "fatigue data: E, S_u, S_y, sigma_f', eps_f', K' and n' must be positive"},
        Failure{"dict(steel, Sy=600e6 * (1 + 1e-11))", "ValueError",
                "the yield strength cannot exceed the tensile strength"},
        Failure{"dict(steel, sf='high')", "TypeError", nullptr}));

TEST(FatigueMaterial, ReadsEveryKeyAndTheOptionalEnduranceLimit) {
    py_exec(std::string("steel = ") + kSteel);
    // Here Sy is above Su by one part in 1e13, 0.00006 on 600e6, and is accepted: the comparison
    // leaves room for rounding. The unknown key is ignored.
    Ref d = py_eval("dict(steel, Sy=600e6 * (1 + 1e-13), other='ignored')");
    const auto r = composites::fatigue_material(d.get());
    EXPECT_EQ(r.e, 200e9);
    EXPECT_EQ(r.k_prime, 1e9);
    EXPECT_EQ(r.n_prime, 0.15);
    EXPECT_FALSE(r.se.has_value());
    Ref with_se = py_eval("dict(steel, Se=250e6)");
    // An empty optional never equals a number, so this also checks that the limit was read.
    EXPECT_EQ(composites::fatigue_material(with_se.get()).se, 250e6);
}

TEST(Mat3, RowsOfFloats) {
    Ref m = composites::mat3({{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}});
    Ref text = Ref::steal(PyObject_Repr(m.get()));
    // The character pointer belongs to text, which must stay alive during the comparison. The ".0"
    // endings show that the entries are Python floats, and the brackets that the rows are lists.
    EXPECT_STREQ(PyUnicode_AsUTF8AndSize(text.get(), nullptr), "[[1.0, 2.0, 3.0], [4.0, 5.0, 6.0], [7.0, 8.0, 9.0]]");
}

}  // namespace

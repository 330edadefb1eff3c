/*
 * Checks how a Signature is rendered as text and how Args binds a call's tuple and dict to it. The
 * expected wording of binding errors is not written out for functions: the same call is made on a
 * real Python function and the two messages are compared. The tests reach parameters by position,
 * so the order of the two tables below is part of what they check.
 */
#include "embedded_python.hpp"

#include "args.hpp"

using namespace _core;
using qor_py_test::py_eval;
using qor_py_test::py_exec;
using qor_py_test::take_error;

namespace {

// Args addresses these by index: plies 0, n 1, m 2, dt 3. A parameter without a second string is
// required.
constexpr Param kLaminateParams[] = {{"plies"}, {"n", "..."}, {"m", "..."}, {"dt", "0.0"}};
constexpr Signature kLaminate{"laminate_response", nullptr, Kind::Function, kLaminateParams, "Laminate response."};

constexpr Param kModelParams[] = {{"mesh"}, {"youngs_modulus"}, {"poisson_ratio"}, {"model", "None"},
                                  {"thickness", "1.0"}};
constexpr Signature kModel{"__init__", "Elasticity", Kind::Constructor, kModelParams, "A model."};

TEST(TextSignature, EveryKindOfEntryPoint) {
    EXPECT_EQ(text_signature(kLaminate), "laminate_response(plies, n=..., m=..., dt=0.0)");
    EXPECT_EQ(text_signature(kModel),
              "Elasticity(mesh, youngs_modulus, poisson_ratio, model=None, thickness=1.0)");
    constexpr Param one[] = {{"name"}};
    // A method shows $self and leaves out its class, while a constructor is shown under the class
    // name instead of __init__.
    EXPECT_EQ(text_signature({"node_set", "Mesh", Kind::Method, one, ""}), "node_set($self, name)");
    // The line "--" followed by a blank line is what CPython looks for to split the text signature
    // from the rest of the docstring.
    EXPECT_EQ(docstring(kLaminate), "laminate_response(plies, n=..., m=..., dt=0.0)\n--\n\nLaminate response.");
}

// Binds (args, kwargs) given as Python expressions; returns the TypeError text
// or "" on success.
std::string bind(const Signature& sig, const char* args, const char* kwargs, Args** out = nullptr) {
    // Args borrows from the call's tuple and dict: keep them alive.
    static Ref a, k;
    // Being static, these and the kept Args are replaced by the next call, so a pointer given
    // through out is good only until then.
    a = py_eval(args);
    k = py_eval(kwargs);
    try {
        static std::optional<Args> kept;
        // The text "None" stands for a call without keywords, which CPython passes as a null dict.
        kept.emplace(sig, a.get(), k.get() == Py_None ? nullptr : k.get());
        if (out != nullptr) *out = &*kept;
        return "";
    } catch (const PyErrorSet&) {
        auto raised = take_error();
        EXPECT_EQ(raised.type, "TypeError");
        return raised.message;
    }
}

TEST(Bind, FunctionWordingMatchesThePythonTwin) {
    py_exec("def laminate_response(plies, n=..., m=..., dt=0.0): pass\n");
    struct Call {
        const char *args, *kwargs;
    } calls[] = {{"()", "None"},         {"(1, 2, 3, 4, 5)", "None"}, {"(1,)", "{'plies': 2}"},
                 {"(1,)", "{'q': 2}"},   {"()", "{'n': 1, 'm': 2}"}};
    for (const Call& c : calls) {
        std::string expected;
        // The lambda puts off the call, since py_eval would report a raised exception as a test
        // failure. For "(1,)" and "{'q': 2}" the text calls laminate_response(*(1,), **({'q': 2}
        // or {})).
        Ref r = py_eval(std::string("(lambda: laminate_response(*") + c.args + ", **(" + c.kwargs + " or {})))");
        Ref result = Ref::steal(PyObject_CallNoArgs(r.get()));
        if (!result) expected = take_error().message;
        EXPECT_EQ(bind(kLaminate, c.args, c.kwargs), expected) << c.args << " " << c.kwargs;
    }
}

TEST(Bind, NoneDefaultCountsAsOmittedOthersDoNot) {
    Args* a = nullptr;
    ASSERT_EQ(bind(kModel, "(1, 2, 3)", "{'model': None, 'thickness': None}", &a), "");
    // Index 3 is model, whose default is None, so an explicit None looks the same as leaving it
    // out.
    EXPECT_FALSE(a->has(3));
    EXPECT_TRUE(a->has(4));  // thickness=None is given and fails its conversion
    EXPECT_THROW(a->f64(4), PyErrorSet);
    auto raised = take_error();
    EXPECT_EQ(raised.type, "TypeError");
    Ref notes = Ref::steal(PyObject_GetAttrString(raised.value.get(), "__notes__"));
    ASSERT_TRUE(notes);
    EXPECT_EQ(PySequence_Size(notes.get()), 1);
}

TEST(Bind, OmittedDefaultsAndPositionsByKeyword) {
    Args* a = nullptr;
    ASSERT_EQ(bind(kLaminate, "()", "{'dt': 0.5, 'plies': 7}", &a), "");
    EXPECT_EQ(a->u64(0), 7u);
    EXPECT_FALSE(a->has(1));
    EXPECT_EQ(a->f64(3, 0.0), 0.5);
    // m was not given, so the fallback passed by the caller is returned, not the "..." of the
    // table.
    EXPECT_EQ(a->f64(2, -1.0), -1.0);
}

TEST(Bind, ConstructorErrorsNameTheClass) {
    EXPECT_EQ(bind(kModel, "(1,)", "None"),
              "Elasticity() missing 2 required positional arguments: 'youngs_modulus' and 'poisson_ratio'");
}

}  // namespace

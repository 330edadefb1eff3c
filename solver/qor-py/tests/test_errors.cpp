/*
 * Checks guarded, the wrapper that turns a C++ exception into a Python one at the edge of the
 * binding, and add_note, which extends an exception already set. Each table row throws one kind of
 * exception inside guarded; the test then reads what the interpreter was left with.
 */
#include "embedded_python.hpp"

#include "errors.hpp"

#include <qor_linalg/error.hpp>
#include <qor_mesh/mesh_error.hpp>

#include <functional>
#include <new>

using namespace _core;
using qor_py_test::take_error;

namespace {

struct MapCase {
    const char* label;
    std::function<void()> fail;
    const char* type;
    // A std::string, not a char pointer, since one expected message contains a NUL.
    std::string message;
};
void PrintTo(const MapCase& c, std::ostream* os) { *os << c.label; }

class ExceptionTable : public ::testing::TestWithParam<MapCase> {};

TEST_P(ExceptionTable, MapsEachKindToItsPythonException) {
    PyObject* r = guarded([&]() -> PyObject* {
        GetParam().fail();
        // Returned only if the case did not throw, and then the null check below fails.
        Py_RETURN_NONE;
    });
    EXPECT_EQ(r, nullptr);
    auto raised = take_error();
    EXPECT_EQ(raised.type, GetParam().type);
    EXPECT_EQ(raised.message, GetParam().message);
}

// The binding case gives the length 18 because its text has a NUL after the a, where a plain
// literal would end. The memory case expects a fixed text in place of what(). For the python case
// str() of a KeyError is the repr of its key, hence the inner quotes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExceptionTable,
    ::testing::Values(
        MapCase{"user", [] { throw qor::UserError("direct_mb must be a positive number of megabytes"); },
                "ValueError", "direct_mb must be a positive number of megabytes"},
        MapCase{"mesh", [] { throw qor_mesh::MeshError::parse("bad version"); }, "ValueError",
                "parse error: bad version"},
        MapCase{"binding", [] { throw ValueErr(std::string("no set named 'a\0b'", 18)); }, "ValueError",
                std::string("no set named 'a\0b'", 18)},
        MapCase{"memory", [] { throw std::bad_alloc(); }, "MemoryError",
                "there is not enough memory for this computation: use a coarser model or free memory"},
        MapCase{"internal", [] { throw qor::InternalError("index 5 out of range"); }, "RuntimeError",
                "index 5 out of range"},
        MapCase{"failed_check", [] { QOR_CHECK(1 + 1 == 3, "lengths differ"); }, "RuntimeError",
                "lengths differ"},
        MapCase{"other", [] { throw std::out_of_range("map::at"); }, "RuntimeError", "map::at"},
        MapCase{"unknown", [] { throw 42; }, "RuntimeError", "unknown C++ exception"},
        MapCase{"python",
                [] {
                    // The exception already sits in the interpreter; PyErrorSet only signals that,
                    // and guarded must leave it unchanged.
                    PyErr_SetString(PyExc_KeyError, "k");
                    throw PyErrorSet{};
                },
                "KeyError", "'k'"}));

TEST(AddNote, AttachesToTheCurrentExceptionAndKeepsIt) {
    PyErr_SetString(PyExc_TypeError, "must be real number, not str");
    add_note("while processing 'lx'");
    auto raised = take_error();
    EXPECT_EQ(raised.type, "TypeError");
    EXPECT_EQ(raised.message, "must be real number, not str");
    // Notes are kept in a list on the exception object, which is why str() above is still the bare
    // message.
    Ref notes = Ref::steal(PyObject_GetAttrString(raised.value.get(), "__notes__"));
    ASSERT_TRUE(notes);
    Ref first = Ref::steal(PySequence_GetItem(notes.get(), 0));
    EXPECT_STREQ(PyUnicode_AsUTF8AndSize(first.get(), nullptr), "while processing 'lx'");
}

TEST(AddNote, WithoutAnExceptionDoesNothing) {
    add_note("nothing");
    EXPECT_FALSE(PyErr_Occurred());
}

}  // namespace

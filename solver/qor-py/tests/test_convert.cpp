/*
 * Checks the conversions between Python objects and C++ values in both directions. Numbers going
 * out are packed into bytes objects, compared byte by byte or read back with decode_f64 or the
 * struct module. Objects coming in are created by py_eval and handed to the to_* functions, which
 * throw PyErrorSet on refusal; take_error then fetches the exception, and so clears it before the
 * next conversion.
 */
#include "embedded_python.hpp"

#include "convert.hpp"

#include <cmath>
#include <limits>

using namespace _core;
using qor_py_test::py_eval;
using qor_py_test::py_exec;
using qor_py_test::take_error;

namespace {

std::string bytes_of(const Ref& b) {
    char* data = nullptr;
    Py_ssize_t n = 0;
    PyBytes_AsStringAndSize(b.get(), &data, &n);
    // The length is passed on because packed numbers are full of zero bytes, at which a C string
    // would end.
    return std::string(data, static_cast<std::size_t>(n));
}

TEST(Bytes, F64IsLittleEndianWithoutHeader) {
    const double values[] = {1.0, -2.5};
    std::string b = bytes_of(f64_bytes(values));
    ASSERT_EQ(b.size(), 16u);
    // 1.0 has the bit pattern 3FF0000000000000 and -2.5, which is -1.25 * 2, has C004000000000000;
    // both appear with the lowest byte first.
    EXPECT_EQ(b.substr(0, 8), std::string("\x00\x00\x00\x00\x00\x00\xf0\x3f", 8));
    EXPECT_EQ(b.substr(8), std::string("\x00\x00\x00\x00\x00\x00\x04\xc0", 8));
    // The interpreter reads the same values back.
    PyDict_SetItemString(qor_py_test::py_namespace(), "packed", f64_bytes(values).get());
    // The "<" asks struct for little-endian values without padding, so the result does not depend
    // on the machine.
    Ref back = py_eval("__import__('struct').unpack('<2d', packed) == (1.0, -2.5)");
    EXPECT_EQ(back.get(), Py_True);
}

TEST(Bytes, EmptySourceGivesEmptyBytes) {
    EXPECT_EQ(bytes_of(f64_bytes(std::span<const double>())), "");
    EXPECT_EQ(bytes_of(u64_bytes({})), "");
}

TEST(Bytes, PackingWritesOneValuePerItem) {
    struct Row {
        double a, b;
    };
    const Row rows[] = {{1, 2}, {3, 4}, {5, 6}};
    // The second argument maps each row to one number: 1+2, 3+4 and 5+6 give 3, 7, 11.
    Ref b = f64_bytes(rows, [](const Row& r) { return r.a + r.b; });
    EXPECT_EQ(decode_f64(bytes_of(b)), (std::vector<double>{3, 7, 11}));
}

TEST(Bytes, VectorsFlattenAndIndicesAreU64) {
    const std::array<double, 3> v[] = {{1, 2, 3}, {4, 5, 6}};
    EXPECT_EQ(decode_f64(bytes_of(f64_bytes(std::span(v)))), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    // Each byte of the second index is different, so a wrong byte order cannot go unnoticed.
    const std::uint64_t idx[] = {1, 0x0102030405060708ull};
    std::string b = bytes_of(u64_bytes(idx));
    EXPECT_EQ(b, std::string("\x01\0\0\0\0\0\0\0\x08\x07\x06\x05\x04\x03\x02\x01", 16));
}

TEST(Bytes, DecodeKeepsEveryBitPattern) {
    const double values[] = {-0.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::denorm_min(),
                             std::nan("")};
    std::vector<double> back = decode_f64(bytes_of(f64_bytes(values)));
    ASSERT_EQ(back.size(), 4u);
    // -0.0 == 0.0 holds and NaN equals nothing, not even itself, so these two need signbit and
    // isnan instead of a comparison.
    EXPECT_TRUE(std::signbit(back[0]));
    EXPECT_EQ(back[1], values[1]);
    EXPECT_EQ(back[2], values[2]);
    EXPECT_TRUE(std::isnan(back[3]));
}

struct KindCase {
    const char* expr;
    const char* type;  // expected exception, or "" for success
};
// Found by GoogleTest through argument lookup; a failing case is then shown by its expression
// instead of its raw bytes.
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.expr; }

class U64Conversion : public ::testing::TestWithParam<KindCase> {};

TEST_P(U64Conversion, AcceptsNonNegativeIntegersOnly) {
    Ref obj = py_eval(GetParam().expr);
    try {
        (void)to_u64(obj.get());
        // Reached only when the conversion succeeded, so a case that expects an exception fails
        // here.
        EXPECT_STREQ(GetParam().type, "");
    } catch (const PyErrorSet&) {
        EXPECT_EQ(take_error().type, GetParam().type);
    }
}

// True passes because bool is a subclass of int, and 2**64 - 1 is the largest value that fits. An
// integer out of range is an OverflowError, anything else a TypeError.
INSTANTIATE_TEST_SUITE_P(Cases, U64Conversion,
                         ::testing::Values(KindCase{"0", ""}, KindCase{"2**64 - 1", ""}, KindCase{"True", ""},
                                           KindCase{"-1", "OverflowError"}, KindCase{"2**64", "OverflowError"},
                                           KindCase{"1.0", "TypeError"}, KindCase{"'1'", "TypeError"},
                                           KindCase{"None", "TypeError"}));

TEST(Text, StrIsUtf8AndOthersAreRefused) {
    Ref s = py_eval("'h\\u00e9\\x00x'");
    // Five bytes: h, two for the accented letter, the NUL and x. The explicit length keeps the NUL
    // from cutting the expected text short.
    EXPECT_EQ(to_str(s.get()), std::string("h\xc3\xa9\0x", 5));
    for (const char* expr : {"b'x'", "1", "None"}) {
        Ref o = py_eval(expr);
        EXPECT_THROW(to_str(o.get()), PyErrorSet);
        EXPECT_EQ(take_error().type, "TypeError") << expr;
    }
}

TEST(Text, RefusalNamesTheTypeWhateverItsMetaclassReports) {
    // A metaclass may give __name__ any value; the message still needs the type's own name.
    py_exec("class OddNameMeta(type):\n"
            "    @property\n"
            "    def __name__(cls): return [1, 2, 3]\n"
            "class OddName(metaclass=OddNameMeta): pass\n");
    // Asking this type for __name__ as an attribute would give the list [1, 2, 3], which is no use
    // in a message.
    Ref o = py_eval("OddName()");
    EXPECT_THROW(to_str(o.get()), PyErrorSet);
    const qor_py_test::Raised r = take_error();
    EXPECT_EQ(r.type, "TypeError");
    EXPECT_EQ(r.message, "'OddName' object cannot be converted to 'str'");
}

TEST(Flag, OnlyBools) {
    // 1 == True in Python, but 1 is not a bool object and is refused.
    Ref t = py_eval("True"), one = py_eval("1");
    EXPECT_TRUE(to_bool(t.get()));
    EXPECT_THROW(to_bool(one.get()), PyErrorSet);
    EXPECT_EQ(take_error().type, "TypeError");
}

TEST(Lists, SequencesButNotText) {
    Ref tuple = py_eval("(3, 1, 2)");
    EXPECT_EQ(to_u64_list(tuple.get()), (std::vector<std::uint64_t>{3, 1, 2}));
    Ref floats = py_eval("[1, 2.5]");
    EXPECT_EQ(to_f64_list(floats.get()), (std::vector<double>{1, 2.5}));
    Ref text = py_eval("'12'");
    EXPECT_THROW(to_u64_list(text.get()), PyErrorSet);
    EXPECT_EQ(take_error().type, "TypeError");
    // An iterator can be looped over but has no length or indexing, so it is not a sequence.
    Ref gen = py_eval("iter([1])");
    EXPECT_THROW(to_f64_list(gen.get()), PyErrorSet);
    EXPECT_EQ(take_error().type, "TypeError");
}

}  // namespace

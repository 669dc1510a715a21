// The engine-neutral host layer: argument rules, state cells, module building and
// registration, driven through a small call context of our own.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <variant>

#include "host/args.h"
#include "host/module.h"
#include "host/state_cell.h"
#include "lib/native_module.h"

namespace kavrel::wuvm::host {
namespace {

using Arg = std::variant<Undefined, Null, bool, double, std::string>;

// Arguments as plain values; describe() words them as the tests expect.
class FakeCall final : public CallContext {
  public:
    explicit FakeCall(std::vector<Arg> args) : args_(std::move(args)) {}

    // An index past the last argument reads as undefined, as a missing argument does in
    // JavaScript. The table is indexed by the variant's alternative number, so its order must
    // follow the order of the types in Arg.
    ValueKind kind(std::size_t i) override {
        if (i >= args_.size()) return ValueKind::undefined;
        constexpr ValueKind kinds[] = {ValueKind::undefined, ValueKind::null, ValueKind::boolean,
                                       ValueKind::number, ValueKind::string};
        return kinds[args_[i].index()];
    }
    // The three readers do not check the index, and std::get throws std::bad_variant_access for
    // another alternative, so a caller has to ask kind() first.
    std::string text(std::size_t i) override { return std::get<std::string>(args_[i]); }
    bool boolean(std::size_t i) override { return std::get<bool>(args_[i]); }
    double number(std::size_t i) override { return std::get<double>(args_[i]); }
    std::string describe(std::size_t i) override {
        switch (kind(i)) {
            case ValueKind::undefined:
                return "undefined";
            case ValueKind::null:
                return "null";
            case ValueKind::boolean:
                return boolean(i) ? "true" : "false";
            case ValueKind::number:
                // fmt prints a whole double without a fraction and a very large one with an
                // exponent: 0.0 reads "0" and 2^64 reads "1.8446744073709552e+19". The expected
                // texts below depend on this.
                return fmt::format("{}", number(i));
            default:
                return "\"" + text(i) + "\"";
        }
    }
    // The requested class is ignored, so a test can hand receiver() a state of the wrong type and
    // see whether it notices.
    std::shared_ptr<NativeState> this_state(const ClassDescriptor&) override { return self; }
    Function hold_function(std::size_t) override { return nullptr; }
    std::string_view context() override { return "Thing.member"; }
    std::string_view param_name(std::size_t) override { return "p"; }
    // There is no host object to refer to, so a conversion that reaches for one ends the test
    // process.
    Host& host() override { std::abort(); }

    // Null until a test sets it, which stands for a receiver without native state.
    std::shared_ptr<NativeState> self;

  private:
    std::vector<Arg> args_;
};

// Turns either outcome into one string, so a table can compare successes and refusals alike. A
// success gives only "accepted"; the converted value is not looked at.
template <class T>
std::string refusal(const HostResult<T>& r) {
    return r ? "accepted" : r.error().text;
}

TEST(HostArgs, EachKindTakesItsOwnJavaScriptTypeOnly) {
    const double inf = std::numeric_limits<double>::infinity();
    // The four strings are the expected outcomes of the four conversions. An empty string means
    // that the conversion is not checked for this value.
    struct Case {
        Arg value;
        std::string u32, u64, boolean, text;
    };
    const std::string p = "Thing.member: `p`: ";
    // The numbers sit on the edges of the ranges: 4294967295 is the last u32 and 4294967296 the
    // first value beyond it. For u64 the refused value is 2^64 itself, because a double cannot
    // hold 2^64 - 1.
    const Case cases[] = {
        {0.0, "accepted", "accepted", p + "expected a boolean, got 0",
         p + "expected a string, got 0"},
        {4294967295.0, "accepted", "accepted", "", ""},
        {4294967296.0, p + "expected an integer that fits u32, got 4294967296", "accepted", "", ""},
        {18446744073709551616.0, "",
         p + "expected an integer that fits u64, got 1.8446744073709552e+19", "", ""},
        {1.5, p + "expected an integer that fits u32, got 1.5",
         p + "expected an integer that fits u64, got 1.5", "", ""},
        {-1.0, p + "expected an integer that fits u32, got -1", "", "", ""},
        {inf, p + "expected an integer that fits u32, got inf", "", "", ""},
        {std::string("5"), p + "expected a number, got \"5\"", p + "expected a number, got \"5\"",
         p + "expected a boolean, got \"5\"", "accepted"},
        {true, p + "expected a number, got true", "", "accepted",
         p + "expected a string, got true"},
        {Null{}, p + "expected a number, got null", "", p + "expected a boolean, got null",
         p + "expected a string, got null"},
        {Undefined{}, "", "", p + "expected a boolean, got undefined",
         p + "expected a string, got undefined"},
    };
    for (const Case& c : cases) {
        FakeCall call({c.value});
        Args args(call);
        const std::string at = call.describe(0);
        if (!c.u32.empty()) {
            EXPECT_EQ(refusal(args.u32(0)), c.u32) << at;
        }
        if (!c.u64.empty()) {
            EXPECT_EQ(refusal(args.u64(0)), c.u64) << at;
        }
        if (!c.boolean.empty()) {
            EXPECT_EQ(refusal(args.boolean(0)), c.boolean) << at;
        }
        if (!c.text.empty()) {
            EXPECT_EQ(refusal(args.text(0)), c.text) << at;
        }
    }
}

TEST(HostArgs, OptionalsReadUndefinedAndNullAsAbsentAndConvertTheRest) {
    // The string "null" is here to show that only the null value counts as absent, while text that
    // spells it is kept.
    FakeCall call({Undefined{}, Null{}, false, std::string("null"), 2.5});
    Args args(call);
    // The star unwraps the host result; the optional inside it says whether the argument was
    // there. Absence is thus a success with nothing in it, not a refusal.
    EXPECT_EQ(*args.optional_text(0), std::nullopt);
    EXPECT_EQ(*args.optional_text(1), std::nullopt);
    EXPECT_EQ(*args.optional_boolean(2), std::optional<bool>(false));
    EXPECT_EQ(*args.optional_text(3), std::optional<std::string>("null"));
    EXPECT_EQ(refusal(args.optional_u32(4)),
              "Thing.member: `p`: expected an integer that fits u32, got 2.5");
    EXPECT_EQ(*args.optional_u64(9), std::nullopt);  // past the last argument
}

TEST(HostStateCell, BorrowRulesAndDisposal) {
    StateCell<int> cell("Thing", 1);
    {
        // Shared borrows may overlap, but while one lives neither an exclusive borrow nor a
        // disposal gets through. Both end with this block, which the next block needs for its
        // exclusive borrow.
        auto a = cell.borrow();
        auto b = cell.borrow();
        ASSERT_TRUE(a && b);
        EXPECT_EQ(refusal(cell.borrow_mut()), "Thing used re-entrantly");
        EXPECT_EQ(refusal(cell.dispose()), "Thing used re-entrantly");
    }
    {
        // An exclusive borrow shuts out shared ones as well as a second exclusive one. It ends
        // with the block, so the read after it succeeds and sees the 2 written here.
        auto x = cell.borrow_mut();
        ASSERT_TRUE(x);
        **x = 2;
        EXPECT_EQ(refusal(cell.borrow()), "Thing used re-entrantly");
        EXPECT_EQ(refusal(cell.borrow_mut()), "Thing used re-entrantly");
    }
    EXPECT_EQ(**cell.borrow(), 2);
    ASSERT_TRUE(cell.dispose());
    EXPECT_TRUE(cell.disposed());
    // After disposal the refusal text changes from re-entrant use to disposed, so a caller can
    // tell a passing conflict from a final state.
    EXPECT_EQ(refusal(cell.borrow()), "Thing is disposed");
    EXPECT_EQ(refusal(cell.borrow_mut()), "Thing is disposed");
    EXPECT_TRUE(cell.dispose());  // a second dispose has nothing left to release
}

TEST(HostStateCell, ReceiverOfAnotherKindIsAnIllegalInvocation) {
    ClassDescriptor cls{"Thing", "", nullptr, nullptr, {}};
    FakeCall call({});
    EXPECT_EQ(refusal(receiver<int>(call, cls)), "Thing.member: Illegal invocation: not a Thing");
    // A state is present this time but holds a string where an int is asked for. It gets the same
    // refusal as having no state at all.
    call.self = std::make_shared<StateCell<std::string>>("Other", "x");
    EXPECT_EQ(refusal(receiver<int>(call, cls)), "Thing.member: Illegal invocation: not a Thing");
    call.self = std::make_shared<StateCell<int>>("Thing", 3);
    EXPECT_TRUE(receiver<int>(call, cls));
}

// The two made-up identities let descriptors share the name A and still count as the same class or
// as different ones.
TypeIdentity id_a() {
    return {1, 2};
}
TypeIdentity id_b() {
    return {3, 4};
}
std::string_view name_a() {
    return "ns::A";
}
std::string_view name_b() {
    return "ns::B";
}

// Declared ahead because the definitions form a circle: kA lists kAMembers, whose constructor
// entry names hands_out_a, which takes the address of kA.
extern const ClassDescriptor kA;
void hands_out_a(std::vector<const ClassDescriptor*>& out) {
    out.push_back(&kA);
}
constexpr MemberEntry kAMembers[] = {
    {MemberKind::plain, nullptr, "new", "", {}, hands_out_a, true, MemberForm::constructor}};
const ClassDescriptor kA{"A", "", id_a, name_a, kAMembers};
// A separate descriptor object with the identity of kA, so it counts as the same class; kOtherA
// has the same name but another identity and is a clash.
const ClassDescriptor kAAgain{"A", "", id_a, name_a, {}};
const ClassDescriptor kOtherA{"A", "", id_b, name_b, {}};
const ClassDescriptor kNamedLikeModule{"mod", "", id_b, name_b, {}};
const NamespaceDescriptor kNsA{"A", "ns::NsA", {}};
const NamespaceDescriptor kNsN{"N", "ns::N", {}};

TEST(HostModuleBuilder, NameClashesStopTheModuleAndTheSameClassTwiceChangesNothing) {
    ModuleBuilder b("mod");
    ASSERT_TRUE(b.add_namespace(kNsN));
    ASSERT_TRUE(b.add_class(kA));  // its constructor hands out A again: no error
    ASSERT_TRUE(b.add_class(kAAgain));
    // A class clash names the type that holds the name, while the namespace clash below only says
    // that the name is taken.
    EXPECT_EQ(refusal(b.add_class(kOtherA)), "module mod: the name A is already taken by ns::A");
    EXPECT_EQ(refusal(b.add_namespace(kNsA)),
              "module mod: the name A is already taken in the module");
    // Unlike a class, a namespace is refused the second time even when it is the very same
    // descriptor.
    EXPECT_EQ(refusal(b.add_namespace(kNsN)),
              "module mod: the name N is already taken in the module");
    EXPECT_EQ(refusal(b.add_class(kNamedLikeModule)),
              "module mod: a class may not be named like a module");
    ModuleDescriptor m = std::move(b).finish();
    // Two exports remain, in the order they were added: neither the refused additions nor the
    // repeated class left an entry.
    ASSERT_EQ(m.exports.size(), 2u);
    EXPECT_EQ(export_name(m.exports[0]), "N");
    EXPECT_EQ(export_name(m.exports[1]), "A");
}

TEST(HostModuleRegistry, AClassNamedLikeAnotherModuleIsRefused) {
    ModuleBuilder with_a("mod");
    ASSERT_TRUE(with_a.add_class(kA));
    std::vector<ModuleDescriptor> modules;
    // An empty module whose name equals the class in the other one. Each builder finishes without
    // complaint, since it knows only its own module; the clash shows once the registry gets both.
    modules.push_back(ModuleBuilder("A").finish());
    modules.push_back(std::move(with_a).finish());
    ModuleRegistry registry;
    EXPECT_EQ(refusal(registry.set_modules(std::move(modules), nullptr)),
              "module mod: the class A is named like a module");
    // A refused set leaves nothing behind, not even the module that was named in the refusal.
    EXPECT_EQ(registry.find("mod"), nullptr);
}

TEST(NativeModule, RegistersTheBaseModuleThenKavrelWuvmWithItsFourObjectsInOrder) {
    ModuleRegistry registry;
    ASSERT_TRUE(register_modules(registry));
    ASSERT_NE(registry.find("wuvm"), nullptr);
    const ModuleDescriptor* m = registry.find("kavrel-wuvm");
    ASSERT_NE(m, nullptr);
    std::vector<std::string_view> names;
    for (const ExportEntry& e : m->exports) names.push_back(export_name(e));
    // The order matters to the checks below, which pick exports by position. Their std::get calls
    // also throw if an entry changes between class and namespace.
    EXPECT_EQ(names, (std::vector<std::string_view>{"SpikeFixtures", "KavrelEnv", "DaemonBridge",
                                                    "KavrelNativeClient"}));
    const auto* bridge = std::get<const ClassDescriptor*>(m->exports[2]);
    EXPECT_EQ(bridge->type_name(), "kavrel_wuvm::DaemonBridge");
    // Adding or removing a member of the bridge means changing this count too, and likewise for
    // the fixtures' five.
    EXPECT_EQ(bridge->members.size(), 17u);
    EXPECT_EQ(std::get<const NamespaceDescriptor*>(m->exports[0])->members.size(), 5u);
    EXPECT_EQ(std::get<const ClassDescriptor*>(m->exports[3])->type_name(),
              "kavrel_wuvm::client_bridge::KavrelNativeClient");
    EXPECT_NE(bridge->type_identity(),
              std::get<const ClassDescriptor*>(m->exports[3])->type_identity());
}

}  // namespace
}  // namespace kavrel::wuvm::host

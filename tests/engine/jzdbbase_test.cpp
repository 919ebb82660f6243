/*
 * Pins down the exact wording and numeric code of the database errors, whether built directly or
 * raised through the helper functions. Errors built from a code alone, or through the Fmt
 * variants, end in the code as hex and decimal. Those built from plain text, and those from
 * CreateForComponent or RaiseDBError, end in "[no error code]". Most checks go through one helper
 * that compares message and code together, since the code can be set even when the message denies
 * it.
 */
#include "engine/jzdbbase.h"

#include <gtest/gtest.h>

#include <string>

#include "classlib/classes.h"
#include "engine/jzsrmgr.h"

namespace jzdbbase_test {

// Stands for the dataset class in the component labels (the label shows the class name).
class TjzTable : public TComponent {
 public:
  using TComponent::TComponent;
};

}  // namespace jzdbbase_test

namespace {

using jzdbbase_test::TjzTable;

// Frees a component at the end of a test.
struct ComponentHolder {
  explicit ComponentHolder(TComponent* c) : component(c) {}
  // Runs on every exit from the test body, including an early return from a failed ASSERT, so the
  // components need no explicit cleanup.
  ~ComponentHolder() { Free(component); }
  TComponent* component;
};

void ExpectError(const EjzDatabaseError& e, const std::string& message, std::int32_t code) {
  EXPECT_EQ(e.Message(), message);
  EXPECT_EQ(e.ErrorCode(), code);
}

TEST(EjzDatabaseErrorTest, ConstructorsLayTheirMessagesOut) {
  ExpectError(EjzDatabaseError::Create("Something went wrong."),
              "Jazmer: Something went wrong. [no error code]", 0);
  // Built text is an argument, never a format.
  ExpectError(EjzDatabaseError::Create("100%s done"), "Jazmer: 100%s done [no error code]", 0);

  ExpectError(EjzDatabaseError::CreateForCode(8706), "Jazmer: At end of table. [$2202/8706]", 8706);
  // Code 0 yields an empty text, so the spaces on either side of it meet and leave two before the
  // bracket. The hex is not zero-padded.
  ExpectError(EjzDatabaseError::CreateForCode(0), "Jazmer:  [$0/0]", 0);
  // Negative codes show as their 32-bit two's complement.
  ExpectError(EjzDatabaseError::CreateForCode(-1), "Jazmer:  [$FFFFFFFF/-1]", -1);
  ExpectError(EjzDatabaseError::CreateForCode(INT32_MIN), "Jazmer:  [$80000000/-2147483648]", INT32_MIN);
  // The code's text is the one ErrorText gives: cut to 127 characters.
  const std::string long_text = EjzDatabaseError::CreateForCode(15488).Message();
  // The literal is the whole layout around an empty text, 22 characters, so a text cut to 127
  // gives 149 in total.
  EXPECT_EQ(long_text.size(), std::string("Jazmer:  [$3C80/15488]").size() + 127);

  ComponentHolder named(new TjzTable(nullptr));
  named.component->SetName("jzSortiment");
  ExpectError(EjzDatabaseError::CreateForComponent(named.component, "Not now", 12),
              "Jazmer: jzSortiment: Not now [no error code]", 12);
  ExpectError(EjzDatabaseError::CreateForComponentFmt(named.component, 54575, {"ByCode"}),
              "Jazmer: jzSortiment: Index name [ByCode] does not exist [$D52F/54575]", 54575);
  // This code's text has no placeholder, so the surplus argument leaves no trace in the message.
  ExpectError(EjzDatabaseError::CreateForComponentFmt(nullptr, 8706, {"ignored"}),
              "Jazmer: <nil pointer>: At end of table. [$2202/8706]", 8706);
}

TEST(EjzDatabaseErrorTest, IsTheClassLibrarysDatabaseError) {
  try {
    // If the type did not derive from EDatabaseError, the handler would not match and the escaping
    // exception would fail the test.
    throw EjzDatabaseError::CreateForCode(8709);
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "Jazmer: No current record. [$2205/8709]");
  }
}

TEST(RaiseDBErrorTest, LabelsTheComponent) {
  ComponentHolder named(new TjzTable(nullptr));
  named.component->SetName("jzSortiment");
  // Without a name the label falls back to the class name, shown without its namespace.
  ComponentHolder unnamed(new TjzTable(nullptr));
  const struct {
    const char* label;
    const TComponent* component;
    const char* message;
  } cases[] = {
      {"named", named.component,
       "Jazmer: jzSortiment: The table must be open before performing this operation [no error code]"},
      {"unnamed", unnamed.component,
       "Jazmer: <unnamed TjzTable instance>: The table must be open before performing this operation [no "
       "error "
       "code]"},
      {"nil", nullptr,
       "Jazmer: <nil pointer>: The table must be open before performing this operation [no error code]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      RaiseDBError(c.component, 54558);
      // Reached only if the call returns instead of throwing.
      ADD_FAILURE() << "no error raised";
    } catch (const EjzDatabaseError& e) {
      // The layout says "no error code", yet the code is kept.
      ExpectError(e, c.message, 54558);
    }
  }
}

TEST(RaiseDBErrorTest, FmtFormatsTheCodesText) {
  ComponentHolder named(new TjzTable(nullptr));
  named.component->SetName("jzQuery");
  try {
    // The arguments are joined with no separator, so the second one brings its own leading space.
    RaiseDBErrorFmt(named.component, 54586, {"Syntax error", " near SELECT"});
    ADD_FAILURE() << "no error raised";
  } catch (const EjzDatabaseError& e) {
    ExpectError(e, "Jazmer: jzQuery: Query preparation failed: Syntax error near SELECT [$D53A/54586]",
                54586);
  }
}

TEST(DatasetUnitTest, StartUpCreatesTheTable) {
  // ASSERT rather than EXPECT, because the next check dereferences the pointer.
  ASSERT_NE(DatasetErrorStringTable, nullptr);
  // GetText returns the raw template, with its %s placeholders still unfilled.
  EXPECT_EQ(DatasetErrorStringTable->GetText(54536),
            "The %s object [%s] has no owner in the database heirarchy or it cannot be found");
}

}  // namespace

// Data modules: non-visual components read from a resource, and the creation that CreateForm
// defers until the caller's reference is set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "classlib/forms/formres.h"
#include "classlib/forms/forms.h"
#include "platform/resources.h"
#include "platform/resources_testing.h"

namespace {

// Points to the running test's events_ between SetUp and TearDown. The components write through it
// unchecked, so they may be read or loaded only in that time.
std::vector<std::string>* events = nullptr;

// A non-visual component with two properties, telling what it sees while it is read.
class TThing : public TComponent {
 public:
  using TComponent::TComponent;
  std::string value;
  int count = 0;
  void Loaded() override {
    TComponent::Loaded();
    events->push_back("loaded " + Name());
  }
};

// Registered for TThing alone, which is what makes the unchecked cast valid. The event is noted
// before the name is checked; false means an unknown property, and loading then fails with
// EFormResourceError, as with Colour in the last test.
bool SetThingProperty(TComponent& component, const std::string& name, const TFormValue& value) {
  auto& thing = static_cast<TThing&>(component);
  events->push_back(name + (thing.HasState(csLoading) ? " while loading" : " after loading"));
  if (name == "Value") {
    thing.value = value.AsString(name);
  } else if (name == "Count") {
    thing.count = value.AsInteger(name);
  } else {
    return false;
  }
  return true;
}

const char kModuleText[] =
    "TTestData TestData {\n"
    "  OnCreate = DataModuleCreate\n"
    "  TThing One {\n    Value = \"a\"\n  }\n"
    "  TThing Two {\n    Count = 3\n  }\n"
    "}\n";

class TTestData;
TTestData* Data = nullptr;  // the program's global of the module, as the updater keeps one

class TTestData : public TDataModule {
 public:
  explicit TTestData(TComponent* owner) : TDataModule(owner) {
    // Registered before the resource is read, because the text names this method for OnCreate.
    RegisterMethod("DataModuleCreate", [this](TObject*) {
      events->push_back(Data == this ? "created, global set" : "created, global not set");
      events->push_back(std::string("One ") + (One != nullptr ? "bound" : "unbound"));
    });
    // The fields are bound before the creation event, which may use them.
    LoadFormResource(*this, "TTESTDATA");
    One = BindComponent<TThing>("One");
    // For a module made directly the handler runs inside this call, so Data is not yet set; under
    // CreateForm it runs later and finds Data == this.
    Created();
  }
  void Loaded() override {
    TDataModule::Loaded();
    events->push_back("loaded module");
  }
  TThing* One = nullptr;
};

class DataModuleTest : public testing::Test {
 protected:
  void SetUp() override {
    events = &events_;
    RegisterComponentClass(
        "TThing", [](TComponent* owner) { return new TThing(owner); }, SetThingProperty);
    // The size leaves out the string's terminating zero, which is not part of the form text.
    RegisterTestResource("TTESTDATA", RT_RCDATA, kModuleText, sizeof kModuleText - 1);
  }
  void TearDown() override {
    // Also sets Data back to null, so that the next test doesn't start with a module that is gone.
    FreeAndNil(Data);
    UnregisterTestResource("TTESTDATA", RT_RCDATA);
    events = nullptr;
  }
  std::vector<std::string> events_;
};

TEST_F(DataModuleTest, CreateFormSetsTheGlobalBeforeOnCreateAndTheComponentsAreReadWhileLoading) {
  TForm* main_before = Application->MainForm();
  Application->CreateForm(Data);
  // Properties arrive first, in the order of the text. The Loaded calls follow only when the whole
  // module has been read, components before their module, and OnCreate comes last.
  EXPECT_EQ(events_,
            (std::vector<std::string>{"Value while loading", "Count while loading", "loaded One",
                                      "loaded Two", "loaded module", "created, global set", "One bound"}));
  auto* one = Data->BindComponent<TThing>("One");
  // The resource says "Two": names are found regardless of case.
  auto* two = Data->BindComponent<TThing>("two");
  EXPECT_EQ(one->value, "a");
  EXPECT_EQ(two->count, 3);
  EXPECT_EQ(one->Owner(), Data);
  EXPECT_FALSE(one->HasState(csLoading));
  EXPECT_EQ(Application->MainForm(), main_before);  // a data module is never the main form
  // The name exists but belongs to a TThing, so binding it as another class raises.
  EXPECT_THROW(Data->BindComponent<TForm>("One"), EFormResourceError);
}

TEST_F(DataModuleTest, MadeDirectlyItsOnCreateRunsInTheConstructor) {
  auto* module = new TTestData(Application);
  EXPECT_EQ(events_.back(), "One bound");
  // The handler writes two events, so the one about the global is the last but one.
  EXPECT_EQ(events_[events_.size() - 2], "created, global not set");
  module->Free();
}

TEST_F(DataModuleTest, AModuleHoldsNoControlsAndNoUnknownProperties) {
  // Three ways to fail: a control inside a data module, a property that SetThingProperty refuses,
  // and a property the module itself doesn't have.
  const char* texts[] = {
      "TTestData TestData {\n  TButton B {\n  }\n}\n",
      "TTestData TestData {\n  TThing One {\n    Colour = 1\n  }\n}\n",
      "TTestData TestData {\n  Caption = \"x\"\n}\n",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // Takes the place of the valid text that SetUp registered under the same name.
    RegisterTestResource("TTESTDATA", RT_RCDATA, text, std::char_traits<char>::length(text));
    EXPECT_THROW(Application->CreateForm(Data), EFormResourceError);
    // A failed creation must not leave the caller's reference pointing to a half-built module.
    EXPECT_EQ(Data, nullptr);
  }
}

}  // namespace

/*
 * Checks the form text format in two stages. The parser tests pass text straight to ParseFormText
 * and look at the element tree, or at the line number named in the error. The load tests register
 * the text as a resource, construct a form and let LoadFormResource apply the tree to it, so that
 * class names, properties and events meet real controls. The fixture holds the text, the form and
 * the headless backend between those steps, and a test that loads repeatedly has to free the form
 * and unregister the resource before the next load.
 */
#include "classlib/forms/formres.h"

#include <gtest/gtest.h>

#include <string>

#include "classlib/forms/forms.h"
#include "classlib/forms/headless.h"
#include "platform/resources.h"
#include "platform/resources_testing.h"

namespace {

TEST(FormTextTest, ParsesFormsControlsAndEveryKindOfValue) {
  const TFormElement root = ParseFormText(
      "# a comment\n"
      "TSomeForm Main {\n"
      "  Caption = \"Say \\\"hi\\\" \\\\ Převod\"\n"
      "  Left = -5\n"
      "  BorderIcons = [biSystemMenu, biHelp]\n"
      "  Style = csDropDown\n"
      "\n"
      "  TEdit Edit1 {\n"
      "    Items = (\"a\", \"b c\")\n"
      "    Empty = ()\n"
      "  }\n"
      "}\n");
  EXPECT_EQ(root.class_name, "TSomeForm");
  EXPECT_EQ(root.name, "Main");
  ASSERT_EQ(root.properties.size(), 4u);
  EXPECT_EQ(root.properties[0].second.AsString("Caption"), "Say \"hi\" \\ Převod");
  EXPECT_EQ(root.properties[1].second.AsInteger("Left"), -5);
  EXPECT_EQ(root.properties[2].second.items, (std::vector<std::string>{"biSystemMenu", "biHelp"}));
  EXPECT_EQ(root.properties[3].second.AsIdentifier("Style"), "csDropDown");
  ASSERT_EQ(root.children.size(), 1u);
  EXPECT_EQ(root.children[0].name, "Edit1");
  EXPECT_EQ(root.children[0].line, 8);
  EXPECT_EQ(root.children[0].properties[0].second.items, (std::vector<std::string>{"a", "b c"}));
  EXPECT_TRUE(root.children[0].properties[1].second.items.empty());
  // An accessor of the wrong kind raises; -5 is not turned into text.
  EXPECT_THROW(root.properties[1].second.AsString("Left"), EFormResourceError);
}

TEST(FormTextTest, RefusesFaultsWithTheirLine) {
  struct Case {
    const char* name;
    const char* text;
    const char* where;
  };
  const Case cases[] = {
      {"empty", "", "line 0"},
      {"not closed", "TF F {\n  A = 1\n", "line 2"},
      {"closed twice", "TF F {\n}\n}\n", "line 3"},
      {"a second form", "TF F {\n}\nTF G {\n}\n", "line 3"},
      {"property outside", "A = 1\n", "line 1"},
      {"nested controls", "TF F {\n  TA A {\n    TB B {\n", "line 3"},
      {"two controls of one name", "TF F {\n  TA A {\n  }\n  TB a {\n  }\n}\n", "line 4"},
      {"a property twice", "TF F {\n  A = 1\n  A = 2\n}\n", "line 3"},
      {"unclosed string", "TF F {\n  A = \"x\n}\n", "line 2"},
      {"bad escape", "TF F {\n  A = \"\\n\"\n}\n", "line 2"},
      {"text after a value", "TF F {\n  A = 1 2\n}\n", "line 2"},
      {"huge integer", "TF F {\n  A = 99999999999\n}\n", "line 2"},
      {"no brace", "TF F\n}\n", "line 1"},
      {"list of names", "TF F {\n  A = (a)\n}\n", "line 2"},
      {"set of strings", "TF F {\n  A = [\"a\"]\n}\n", "line 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ParseFormText(c.text);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const EFormResourceError& e) {
      EXPECT_NE(e.Message().find(c.where), std::string::npos) << e.Message();
    }
  }
}

class TLoadForm : public TForm {
 public:
  explicit TLoadForm(TComponent* owner) : TForm(owner) {
    // Registered in the constructor because the loader looks up `OnClick = Clicked` by this name,
    // and loading starts after construction.
    RegisterMethod("Clicked", [this](TObject*) { ++clicks; });
  }
  int clicks = 0;
};

class FormLoadTest : public testing::Test {
 protected:
  void SetUp() override { Application->SetBackend(&ui_); }
  void TearDown() override {
    Application->SetBackend(nullptr);
    UnregisterTestResource("TLOADFORM", RT_RCDATA);
  }
  // Loads the text as the form's resource; the form is freed at the end.
  void Load(const std::string& text) {
    // The registration receives a pointer and a size, so the bytes are kept in a member that lasts
    // until TearDown has unregistered them.
    text_ = text;
    RegisterTestResource("TLOADFORM", RT_RCDATA, text_.data(), text_.size());
    // Stored in the member before loading: if the load throws, the form can still be reached and
    // freed.
    form_ = new TLoadForm(Application);
    LoadFormResource(*form_, "TLOADFORM");
  }
  void TearDownForm() { FreeAndNil(form_); }
  // Runs after TearDown, when the backend is already detached, but before ui_ and text_ are
  // destroyed. form_ is null here if no load ran or TearDownForm cleared it.
  ~FormLoadTest() override { Free(form_); }

  THeadlessBackend ui_;
  std::string text_;
  TLoadForm* form_ = nullptr;
};

TEST_F(FormLoadTest, BuildsTheControlsWithTheirPropertiesAndEvents) {
  // ActiveControl names a button declared further down, so the reference can be resolved only once
  // the children exist.
  Load(
      "TLoadForm LoadForm {\n  Caption = \"C\"\n  ClientWidth = 100\n  ClientHeight = 50\n"
      "  ActiveControl = Button1\n  KeyPreview = true\n"
      "  TButton Button1 {\n    Left = 1\n    Top = 2\n    Width = 3\n    Height = 4\n    OnClick = Clicked\n"
      "    ModalResult = mrOk\n  }\n"
      "  TGauge Gauge1 {\n    Progress = 150\n  }\n"
      "  TMemo Memo1 {\n    ReadOnly = true\n    Lines = (\"\")\n  }\n"
      "}\n");
  EXPECT_EQ(form_->Name(), "LoadForm");
  EXPECT_TRUE(form_->KeyPreview());
  // The name differs in case from the resource's Button1 and is found all the same.
  auto* button = form_->BindControl<TButton>("button1");
  EXPECT_EQ(button->Bounds(), (TRect{1, 2, 3, 4}));
  EXPECT_EQ(button->Owner(), form_);
  EXPECT_EQ(form_->ActiveControl(), button);
  button->Click();
  EXPECT_EQ(form_->clicks, 1);
  // One click did both things: it ran OnClick and passed the button's ModalResult to the form.
  EXPECT_EQ(form_->ModalResult(), mrOk);
  EXPECT_EQ(form_->BindControl<TGauge>("Gauge1")->Progress(), 100);  // clamped to the range
  auto* memo = form_->BindControl<TMemo>("Memo1");
  // A list holding one empty string makes one empty line, not an empty memo.
  EXPECT_EQ(memo->Lines().Count(), 1);
  EXPECT_TRUE(memo->ReadOnly());
  EXPECT_THROW(form_->BindControl<TEdit>("Button1"), EFormResourceError);
}

TEST_F(FormLoadTest, RefusesWhatTheFormCannotTake) {
  struct Case {
    const char* name;
    const char* text;
  };
  // The texts parse, but fail when applied to the form. A quoted "1" is not converted for the
  // integer Left, E is not declared anywhere in its form, and 1B starts with a digit.
  const Case cases[] = {
      {"another form class", "TOtherForm F {\n}\n"},
      {"an unknown control class", "TLoadForm F {\n  TWidget W {\n  }\n}\n"},
      {"an unknown property", "TLoadForm F {\n  TButton B {\n    Colour = 1\n  }\n}\n"},
      {"an unknown form property", "TLoadForm F {\n  Colour = 1\n}\n"},
      {"an unknown method", "TLoadForm F {\n  TButton B {\n    OnClick = Nowhere\n  }\n}\n"},
      {"an unknown event", "TLoadForm F {\n  TButton B {\n    OnWobble = Clicked\n  }\n}\n"},
      {"a value of the wrong kind", "TLoadForm F {\n  TButton B {\n    Left = \"1\"\n  }\n}\n"},
      {"an unknown enumeration value", "TLoadForm F {\n  BorderStyle = bsRound\n}\n"},
      {"a missing focus control", "TLoadForm F {\n  TLabel L {\n    FocusControl = E\n  }\n}\n"},
      {"an invalid name", "TLoadForm F {\n  TButton 1B {\n  }\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(Load(c.text), Exception);
    // The failed load leaves its form and its resource behind; both must go before the next Load
    // overwrites form_ and registers the name again.
    TearDownForm();
    UnregisterTestResource("TLOADFORM", RT_RCDATA);
  }
}

TEST_F(FormLoadTest, AMissingResourceIsAnError) {
  auto* form = new TLoadForm(Application);
  EXPECT_THROW(LoadFormResource(*form, "NO_SUCH_FORM"), EFormResourceError);
  // A failed load does not take the form away from its creator, who still frees it.
  form->Free();
}

}  // namespace

#include "classlib/db.h"

#include "classlib/classes.h"

void DatabaseError(const std::string& message, const TComponent* component) {
  if (component != nullptr && !component->Name().empty())
    throw EDatabaseError(component->Name() + ": " + message);
  throw EDatabaseError(message);
}

void DatabaseErrorFmt(std::string_view format, const TVarRecs& args, const TComponent* component) {
  DatabaseError(Format(format, args), component);
}

bool IsBlobFieldType(TFieldType type) {
  switch (type) {
    case ftBlob:
    case ftMemo:
    case ftGraphic:
    case ftFmtMemo:
    case ftParadoxOle:
    case ftDBaseOle:
    case ftTypedBinary:
      return true;
    default:
      return false;
  }
}

int FieldTypeToLogical(TFieldType type) {
  switch (type) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftGuid:
      return logical::kText;
    case ftSmallint:
      return logical::kInt16;
    case ftInteger:
    case ftAutoInc:
      return logical::kInt32;
    case ftWord:
      return logical::kUInt16;
    case ftBoolean:
      return logical::kBoolean;
    case ftFloat:
    case ftCurrency:
    case ftBCD:
      return logical::kFloat;
    case ftDate:
      return logical::kDate;
    case ftTime:
      return logical::kTime;
    case ftDateTime:
      return logical::kDateTime;
    case ftBytes:
    case ftVarBytes:
      return logical::kBytes;
    default:
      return IsBlobFieldType(type) ? logical::kBlob : 0;
  }
}

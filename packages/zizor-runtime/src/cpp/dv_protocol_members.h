// The members each request type reads, in one table: the worker names in
// its log a member it does not read (with the closest one it does), since
// the readers look members up by name and a mistyped one would otherwise
// be ignored without a word; the request page's member tables are checked
// against this table, and every name the readers are called with is
// checked to be in it.
#pragma once

#include <string>
#include <vector>

namespace dvproto {

// One request type and its members: top-level names, and the members of a
// member's objects as "member[].name" (an array of objects) or
// "member.name" (one object).
struct RequestMembers {
    const char *              type;
    std::vector<const char *> members;
};

const std::vector<RequestMembers> & request_members();

// The names of the members of the JSON object the text holds, outermost
// level only, in order; empty when the text is no object.
std::vector<std::string> top_level_members(const std::string & json);

// One line for each top-level member of the request that its type does
// not read: "<type>: member '<name>' is not read, so it changes nothing
// (did you mean '<closest>'?)". None for a type outside the table.
std::vector<std::string> unread_member_notes(const std::string & type, const std::string & json);

}  // namespace dvproto

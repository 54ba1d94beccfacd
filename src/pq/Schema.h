/*
 * Describes a schema as a tree of nodes shared through NodePtr, and a leaf column as a flat
 * record. Node holds what both kinds have in common, and its two subclasses add the leaf's type
 * details or the group's children. Nodes have no setters, so one can be shared without its holders
 * seeing it change. ColumnDescriptor stands apart from the tree; the stream reader and writer
 * check each value's type against it.
 */
#pragma once
// Schema nodes: a root group of primitive leaves.

#include <memory>
#include <string>
#include <vector>

#include "pq/Types.h"

namespace talvek::pq::schema {

// Declared early because NodePtr and NodeVector name Node before its definition.
class Node;
using NodePtr = std::shared_ptr<Node>;
using NodeVector = std::vector<NodePtr>;

class Node {
 public:
  virtual ~Node() = default;
  const std::string& name() const { return name_; }
  Repetition repetition() const { return repetition_; }
  ConvertedType converted_type() const { return converted_type_; }
  int field_id() const { return field_id_; }
  // The one question a subclass answers about its kind; is_group is its negation, so the two
  // cannot disagree.
  virtual bool is_primitive() const = 0;
  bool is_group() const { return !is_primitive(); }

 protected:
  // Protected, so a node is built only as part of a subclass.
  Node(std::string name, Repetition repetition, ConvertedType converted_type, int field_id)
      : name_(std::move(name)), repetition_(repetition), converted_type_(converted_type), field_id_(field_id) {}

 private:
  std::string name_;
  Repetition repetition_;
  ConvertedType converted_type_;
  int field_id_;
};

class PrimitiveNode : public Node {
 public:
  // length is the byte width of FIXED_LEN_BYTE_ARRAY, otherwise -1.
  static NodePtr Make(std::string name, Repetition repetition, Type type,
                      ConvertedType converted_type = ConvertedType::NONE, int length = -1, int precision = -1,
                      int scale = -1, int field_id = -1);
  bool is_primitive() const override { return true; }
  Type physical_type() const { return type_; }
  int type_length() const { return length_; }
  // Make defaults both precision and scale to -1, which lies outside the values a decimal can have
  // for precision.
  int precision() const { return precision_; }
  int scale() const { return scale_; }

  PrimitiveNode(std::string name, Repetition repetition, Type type, ConvertedType converted_type, int length,
                int precision, int scale, int field_id);

 private:
  Type type_;
  int length_;
  int precision_;
  int scale_;
};

class GroupNode : public Node {
 public:
  static NodePtr Make(std::string name, Repetition repetition, const NodeVector& fields,
                      ConvertedType converted_type = ConvertedType::NONE, int field_id = -1);
  bool is_primitive() const override { return false; }
  int field_count() const { return static_cast<int>(fields_.size()); }
  // at() raises std::out_of_range for a bad index. A negative one is caught too, since -1 becomes
  // a huge std::size_t.
  const NodePtr& field(int i) const { return fields_.at(static_cast<std::size_t>(i)); }

  GroupNode(std::string name, Repetition repetition, NodeVector fields, ConvertedType converted_type, int field_id);

 private:
  // Children keep the order given, and field(i) counts from 0 in that order.
  NodeVector fields_;
};

}  // namespace talvek::pq::schema

namespace talvek::pq {

// One leaf column of a file's schema, as the reader reports it.
struct ColumnDescriptor {
  std::string name;
  Type physical_type = Type::INT32;
  // Compared together with physical_type before a value is streamed, so both must be right for a
  // column to be usable there.
  ConvertedType converted_type = ConvertedType::NONE;  // derived from the logical type when absent
  Repetition repetition = Repetition::REQUIRED;
  int type_length = -1;  // FIXED_LEN_BYTE_ARRAY width, else -1
};

}  // namespace talvek::pq

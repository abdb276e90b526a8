// Fields over points: a compiled program evaluated at arrays of points by one of the
// evaluators that can run it, each saying how its values agree with the program's own
// (the block runner's). What the quadrature asks for: "a field over points and its
// decider". The arguments for every agreement are in docs/design/field_agreement.md.
//
//   evaluator          runs                                       agreement
//   ProgramField       any program, op by op (the block runner)   EveryBit
//   LaneUnion          a union of lane leaves, leaf by leaf       ButZeroSign
//   CentreGridProbes   a union of many lane leaves placed about   ButZeroSign
//                      their centres, from the leaves near each
//                      batch of points
//   PointwiseField     a field of single points given by the      EveryBit (it is the field)
//                      caller (a closed form, the walk)
//
// A decider (CrossingDeciders) stands in for a field on a crossing's bracket: where it
// picks one, its values agree with the field's on inside and outside (value < 0) at
// every point of the bracket.
#pragma once

#include <concepts>
#include <cstdint>
#include <type_traits>
#include <variant>

#include "scene/transform.h"
#include "sdf/fields/agreement.h"
#include "sdf/fields/centre_grid_probes.h"
#include "sdf/fields/crossing_deciders.h"
#include "sdf/fields/lane_union.h"
#include "sdf/fields/program_field.h"
#include "sdf/program/kernel_variants.h"  // (the variants the quadrature's loops follow)

namespace geom {

// A scalar field of points, borrowed for one call (no allocation, one indirect call).
class FieldRef {
public:
    template <typename Field>
        requires std::invocable<Field&, const Vec3&>
    FieldRef(Field& field)  // NOLINT: implicit, like a function reference
        : context_(&field), call_([](void* c, const Vec3& p) { return (*static_cast<Field*>(c))(p); }) {}
    double operator()(const Vec3& p) const { return call_(context_, p); }

private:
    void* context_;
    double (*call_)(void*, const Vec3&);
};

// A field of single points used over arrays, one point at a time.
struct PointwiseField {
    static constexpr Agreement kAgreement = Agreement::EveryBit;  // (it is the field)
    FieldRef field;
    void operator()(const double* x, const double* y, const double* z, int n, double* values) const {
        for (int i = 0; i < n; ++i) values[i] = field(Vec3{x[i], y[i], z[i]});
    }
};

// A field over points: one of the evaluators above (borrowed).
using PointField = std::variant<ProgramField*, LaneUnion*, CentreGridProbes*, PointwiseField>;

// values[i]: the field at (x[i], y[i], z[i]), i < n.
inline void evaluate(const PointField& field, const double* x, const double* y, const double* z, int n,
                     double* values) {
    std::visit(
        [&](const auto& f) {
            if constexpr (std::is_pointer_v<std::decay_t<decltype(f)>>)
                (*f)(x, y, z, n, values);
            else
                f(x, y, z, n, values);
        },
        field);
}

// How the field's values agree with its program's: the evaluator's own kAgreement.
inline Agreement agreementOf(const PointField& field) {
    return std::visit([](const auto& f) { return std::remove_pointer_t<std::decay_t<decltype(f)>>::kAgreement; }, field);
}

// A field over points and its decider (none: null), for reading the inside test along
// lines: the crossings the decider picks a leaf for are evaluated with that leaf.
struct LineField {
    PointField field;
    CrossingDeciders* deciders = nullptr;
};

// The field of one program at a time, by the cheapest evaluator whose agreement is
// enough for what its reader reads: a union of lane leaves leaf by leaf (one tight loop
// per leaf, without the interpreter's transforms, combinations and stack per operation)
// where the reader reads only the order, the block runner otherwise. The program is
// borrowed: the caller keeps it in place while the field is evaluated.
class FieldOfProgram {
public:
    explicit FieldOfProgram(BlockScratch& scratch) : exact_{nullptr, &scratch} {}

    PointField of(const SubtreeProgram& program, Reads reads) {
        static_assert(enough(LaneUnion::kAgreement, Reads::Order) && enough(ProgramField::kAgreement, Reads::Values));
        if (reads == Reads::Order && lanes_.setProgram(program)) return &lanes_;
        exact_.program = &program;
        return &exact_;
    }
    // The program of the last field returned, where it may have moved (a container of
    // programs grew): the field follows it, without reading it again.
    void moved(const SubtreeProgram& program) { exact_.program = &program; }
    // The inside test `program` read along lines, with the decider of its crossings
    // where one applies.
    LineField alongLines(const SubtreeProgram& program) {
        const bool decided = deciders_.setProgram(program);
        return LineField{of(program, Reads::Order), decided ? &deciders_ : nullptr};
    }
    // Points evaluated, by every evaluator.
    int64_t evaluations() const { return exact_.evaluations + lanes_.evaluations + deciders_.evaluations; }

private:
    ProgramField exact_;
    LaneUnion lanes_;
    CrossingDeciders deciders_;
};

}  // namespace geom

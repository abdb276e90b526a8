// Runs of rows through a compiled program: the rows' points gathered into blocks, the
// block runner, and the results written back to the rows. One template serves every
// whole-array form; a writer says what goes back (values, or values and gradients) and
// a row list which rows a run holds (consecutive rows, or rows listed by place).
#pragma once

#include <algorithm>
#include <cstdint>

#include "sdf/batches/cancel.h"
#include "sdf/leaves/block.h"
#include "sdf/program/block_runner.h"
#include "sdf/program/program.h"
#include "sdf/program/shorten.h"

namespace geom {

// Rows first, first + 1, ... of xyz (3 doubles a row).
struct ConsecutiveRows {
    int64_t first;
    int64_t at(int64_t i) const { return first + i; }
    void gather(const double* xyz, int64_t from, int m, double* x, double* y, double* z) const {
        const double* p = xyz + 3 * (first + from);
        for (int i = 0; i < m; ++i) {
            x[i] = p[3 * i];
            y[i] = p[3 * i + 1];
            z[i] = p[3 * i + 2];
        }
    }
};

// Rows base + rows[0], base + rows[1], ... of xyz.
struct ListedRows {
    int64_t base;
    const int32_t* rows;
    int64_t at(int64_t i) const { return base + rows[i]; }
    void gather(const double* xyz, int64_t from, int m, double* x, double* y, double* z) const {
        const double* chunk = xyz + 3 * base;
        const int32_t* r = rows + from;
        for (int i = 0; i < m; ++i) {
            if (i + 16 < m) __builtin_prefetch(chunk + 3 * static_cast<size_t>(r[i + 16]));
            const double* p = chunk + 3 * static_cast<size_t>(r[i]);
            x[i] = p[0];
            y[i] = p[1];
            z[i] = p[2];
        }
    }
};

// Values, one per row.
class ValueWriter {
public:
    static constexpr Outputs kOutputs = Outputs::Values;
    explicit ValueWriter(double* values) : values_(values) {}
    void run(const SubtreeProgram& p, BlockScratch& scratch, const double* x, const double* y, const double* z, int m) {
        evalBlock(p, scratch, x, y, z, m, v_);
    }
    void write(int64_t row, int i) const { values_[row] = v_[i]; }

private:
    double* values_;
    double v_[kBlockSize];
};

// Values and gradients (3 per row).
class GradientWriter {
public:
    static constexpr Outputs kOutputs = Outputs::ValuesAndGradients;
    GradientWriter(double* values, double* gradients) : values_(values), gradients_(gradients) {}
    void run(const SubtreeProgram& p, BlockScratch& scratch, const double* x, const double* y, const double* z, int m) {
        evalGradBlock(p, scratch, x, y, z, m, v_, gx_, gy_, gz_);
    }
    void write(int64_t row, int i) const {
        values_[row] = v_[i];
        double* g = gradients_ + 3 * row;
        g[0] = gx_[i];
        g[1] = gy_[i];
        g[2] = gz_[i];
    }

private:
    double* values_;
    double* gradients_;
    double v_[kBlockSize], gx_[kBlockSize], gy_[kBlockSize], gz_[kBlockSize];
};

// Evaluates `count` rows of xyz with program p, a block at a time, polling cancel
// before each block.
template <class Rows, class Writer>
void evaluateRows(const SubtreeProgram& p, BlockScratch& scratch, const double* xyz, const Rows& rows, int64_t count,
                  Writer& out, const CancelCheck& cancel) {
    double x[kBlockSize], y[kBlockSize], z[kBlockSize];
    for (int64_t s = 0; s < count; s += kBlockSize) {
        throwIfCancelled(cancel);
        const int m = static_cast<int>(std::min<int64_t>(kBlockSize, count - s));
        rows.gather(xyz, s, m, x, y, z);
        out.run(p, scratch, x, y, z, m);
        for (int i = 0; i < m; ++i) out.write(rows.at(s + i), i);
    }
}

}  // namespace geom

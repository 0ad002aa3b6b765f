import { describe, expect, it, vi } from 'vitest';
import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { ThemeRoot } from '../frame/ThemeRoot';
import { record } from '../test/fakeKit';
import { ForwardRowContent, type RowActions } from './ForwardRowContent';

const actions: RowActions = { onStart: vi.fn(), onStop: vi.fn(), onCopy: vi.fn(), onOpen: vi.fn(), onEdit: vi.fn(), onDelete: vi.fn() };

// Each action sits in a tooltip with its text; the first one follows the row's state.
describe('row action tooltips', () => {
  it.each([
    { state: 'idle', row: { detail: record('a'), starting: false }, tips: ['启动服务', '编辑自定义服务', '删除自定义服务'] },
    { state: 'starting', row: { detail: record('a'), starting: true }, tips: ['停止服务', '编辑自定义服务', '删除自定义服务'] },
    {
      state: 'running',
      row: { detail: record('a', { isRunning: true }), starting: false },
      tips: ['停止服务', '拷贝地址', '浏览器打开', '编辑自定义服务', '删除自定义服务'],
    },
  ])('on a $state row', async ({ row, tips }) => {
    const user = userEvent.setup();
    render(
      <ThemeRoot>
        <ForwardRowContent row={row} actions={actions} />
      </ThemeRoot>,
    );
    await user.hover(screen.getByTestId('row-actions'));
    for (const tip of tips) {
      await user.hover(screen.getByRole('button', { name: tip }));
      expect(await screen.findByRole('tooltip', { name: tip })).toBeInTheDocument();
    }
  });
});

import { describe, expect, it } from 'vitest';
import { act, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { proxyHost } from '../bridge/proxyHost';
import { ThemeRoot } from '../frame/ThemeRoot';
import { installFakeKit, Op, record, type FakeKit } from '../test/fakeKit';
import { ForwardListView } from './ForwardListView';

async function showView(rows = [record('a')], platform = 'linux') {
  const kit = installFakeKit();
  kit.rows = rows;
  const user = userEvent.setup();
  render(
    <ThemeRoot>
      <ForwardListView />
    </ThemeRoot>,
  );
  await act(async () => kit.answerEnvironment({ buildType: 'production', platform, arch: 'amd64' }));
  return { kit, user };
}

const raw = { normalizer: (text: string) => text };
const rowOf = (name: string) => screen.getAllByRole('option').find((o) => within(o).queryByText(` ${name}`, raw))!;
// Row actions are reachable only while the pointer is over their row, as for the user.
async function actionsOf(user: ReturnType<typeof userEvent.setup>, row: HTMLElement) {
  await user.hover(within(row).getByTestId('row-actions').parentElement!);
  return within(row);
}
const actionNames = async (user: ReturnType<typeof userEvent.setup>, row: HTMLElement) =>
  (await actionsOf(user, row)).getAllByRole('button').map((b) => b.getAttribute('aria-label'));

async function answer(kit: FakeKit, index: (typeof Op)[keyof typeof Op], reply: string) {
  await act(async () => kit.answer(index, reply));
}

describe('ForwardListView', () => {
  it('shows only a large spinner until Environment answers, asking for both once', async () => {
    const kit = installFakeKit();
    render(
      <ThemeRoot>
        <ForwardListView />
      </ThemeRoot>,
    );
    expect(screen.getByLabelText('Loading')).toBeInTheDocument();
    expect(screen.queryByText('Corvane 小助手')).not.toBeInTheDocument();
    expect(kit.runtime.Environment).toHaveBeenCalledTimes(1);
    expect(kit.callsOf(Op.List)).toHaveLength(1);
    await act(async () => kit.answerEnvironment({ buildType: 'production', platform: 'windows', arch: 'amd64' }));
    expect(screen.getByText('Corvane 小助手')).toBeInTheDocument();
    expect(screen.queryByLabelText('Loading')).not.toBeInTheDocument();
  });

  it('shows the list area\'s spinner until the first list arrives', async () => {
    const kit = installFakeKit();
    kit.holdLists = true;
    render(
      <ThemeRoot>
        <ForwardListView />
      </ThemeRoot>,
    );
    await act(async () => kit.answerEnvironment({ buildType: 'production', platform: 'linux', arch: 'amd64' }));
    expect(screen.getByText('Corvane 小助手')).toBeInTheDocument();
    expect(screen.getByLabelText('Loading')).toBeInTheDocument();
    await act(async () => kit.pending(Op.List)[0].resolve([record('a')]));
    expect(screen.getByRole('listbox', { name: 'forwards actions' })).toBeInTheDocument();
    expect(screen.queryByLabelText('Loading')).not.toBeInTheDocument();
  });

  it('the header is the drag area with its buttons on Linux and Windows', async () => {
    const { kit, user } = await showView();
    const header = screen.getByRole('banner');
    expect(header.style.getPropertyValue('--wails-draggable')).toBe('drag');
    expect(screen.queryByTestId('darwin-spacer')).not.toBeInTheDocument();
    expect(within(header).getAllByRole('button').map((b) => b.title)).toEqual(['添加自定义服务', '最小化', '关闭']);
    expect(header.querySelector('img')).toHaveAttribute('src', expect.stringMatching(/icon.*\.ico$/));
    await user.click(screen.getByRole('button', { name: '最小化' }));
    expect(kit.runtime.WindowMinimise).toHaveBeenCalledTimes(1);
    await user.click(screen.getByRole('button', { name: '关闭' }));
    expect(kit.runtime.Quit).toHaveBeenCalledTimes(1);
  });

  it('on darwin the header starts with a spacer and has the add button alone', async () => {
    await showView([record('a')], 'darwin');
    const header = screen.getByRole('banner');
    expect(header.firstElementChild).toBe(screen.getByTestId('darwin-spacer'));
    expect(within(header).getAllByRole('button').map((b) => b.title)).toEqual(['添加自定义服务']);
  });

  it('shows the rows in the order of the reply with their two lines', async () => {
    await showView([
      record('z', { name: 'zeta', localPort: 7861, directPort: 7860, bindAddr: '127.0.0.1' }),
      record('a', { name: undefined, localPort: 8080, directPort: 80, bindAddr: '10.0.0.5' }),
      record('m', { name: 'sparse', localPort: undefined, directPort: undefined, bindAddr: undefined }),
    ]);
    const options = screen.getAllByRole('option');
    expect(options).toHaveLength(3);
    // The back end leaves zero ports and an empty bindAddr out.
    expect(within(options[2]).getByText(':0 => :0')).toBeInTheDocument();
    expect(within(options[0]).getByText(' zeta', raw)).toBeInTheDocument();
    expect(within(options[0]).getByText(':7860 => 127.0.0.1:7861')).toBeInTheDocument();
    // A record without a name shows the single space alone.
    expect(within(options[1]).getByText(':80 => 10.0.0.5:8080')).toBeInTheDocument();
    expect(within(options[1]).getAllByText((_, el) => el?.textContent === ' ' && el.tagName === 'SPAN')).toHaveLength(1);
  });

  it('offers start, edit and delete on an idle row and copy and open only on a running one', async () => {
    const { user } = await showView([record('idle', { name: 'idle' }), record('run', { name: 'run', isRunning: true })]);
    expect(await actionNames(user, rowOf('idle'))).toEqual(['启动服务', '编辑自定义服务', '删除自定义服务']);
    expect(await actionNames(user, rowOf('run'))).toEqual(['停止服务', '拷贝地址', '浏览器打开', '编辑自定义服务', '删除自定义服务']);
  });

  it('shows the row\'s actions only while the pointer is over it', async () => {
    const { user } = await showView([record('a', { name: 'one' }), record('b', { name: 'two' })]);
    const [one, two] = [rowOf('one'), rowOf('two')];
    expect(within(one).getByTestId('row-actions')).not.toBeVisible();
    await user.hover(within(one).getByText(' one', raw));
    expect(within(one).getByTestId('row-actions')).toBeVisible();
    expect(within(two).getByTestId('row-actions')).not.toBeVisible();
    await user.unhover(within(one).getByText(' one', raw));
    expect(within(one).getByTestId('row-actions')).not.toBeVisible();
  });

  it('a start marks the row starting; its action then reads 停止服务 and stops it', async () => {
    const { kit, user } = await showView([record('a', { name: 'one' })]);
    await user.click((await actionsOf(user, rowOf('one'))).getByRole('button', { name: '启动服务' }));
    expect(kit.callsOf(Op.Start).map((c) => c.args)).toEqual([['a']]);
    expect(within(rowOf('one')).getByLabelText('Loading')).toBeInTheDocument();
    expect(await actionNames(user, rowOf('one'))).toEqual(['停止服务', '编辑自定义服务', '删除自定义服务']);

    await user.click((await actionsOf(user, rowOf('one'))).getByRole('button', { name: '停止服务' }));
    expect(kit.callsOf(Op.Stop).map((c) => c.args)).toEqual([['a']]);
    await answer(kit, Op.Stop, 'success');
    expect(within(rowOf('one')).queryByLabelText('Loading')).not.toBeInTheDocument();
  });

  it('copy and open use the local address with the row\'s localPort', async () => {
    const { kit, user } = await showView([record('a', { name: 'one', localPort: 7861, directPort: 7860, isRunning: true })]);
    await user.click((await actionsOf(user, rowOf('one'))).getByRole('button', { name: '拷贝地址' }));
    expect(kit.runtime.ClipboardSetText).toHaveBeenCalledWith('http://127.0.0.1:7861/');
    await user.click((await actionsOf(user, rowOf('one'))).getByRole('button', { name: '浏览器打开' }));
    expect(kit.runtime.BrowserOpenURL).toHaveBeenCalledWith('http://127.0.0.1:7861/');
  });

  it('delete calls DeleteForwardPort at once and refreshes', async () => {
    const { kit, user } = await showView([record('a', { name: 'one' })]);
    await user.click((await actionsOf(user, rowOf('one'))).getByRole('button', { name: '删除自定义服务' }));
    expect(kit.callsOf(Op.Delete).map((c) => c.args)).toEqual([['a']]);
    kit.rows = [];
    await answer(kit, Op.Delete, 'success');
    expect(screen.getByText('请先添加转发自定服务信息')).toBeInTheDocument();
  });

  it('a start still out when its service is deleted shows no error when it fails', async () => {
    const { kit, user } = await showView([record('a', { name: 'one' }), record('b', { name: 'two' })]);
    await user.click((await actionsOf(user, rowOf('one'))).getByRole('button', { name: '启动服务' }));
    await user.click((await actionsOf(user, rowOf('one'))).getByRole('button', { name: '删除自定义服务' }));
    kit.rows = [record('b', { name: 'two' })];
    await answer(kit, Op.Delete, 'success');
    await answer(kit, Op.Start, 'this service no longer exists');
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
    expect(screen.getAllByRole('option')).toHaveLength(1);

    // The other service's failures are shown as ever.
    await user.click((await actionsOf(user, rowOf('two'))).getByRole('button', { name: '启动服务' }));
    await answer(kit, Op.Start, 'dial tcp 127.0.0.1:22: connect: connection refused');
    expect(within(await screen.findByRole('dialog')).getByText('dial tcp 127.0.0.1:22: connect: connection refused')).toBeInTheDocument();
  });

  it('an empty list shows the prompt, whose button opens the dialog for adding', async () => {
    const { user } = await showView([]);
    expect(screen.queryAllByRole('option')).toHaveLength(0);
    expect(screen.getByText('请先添加转发自定服务信息')).toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: '添加自定服务' }));
    const dialog = await screen.findByRole('dialog');
    expect(within(dialog).getByText('添加自定义服务')).toBeInTheDocument();
    expect(within(dialog).getByRole('button', { name: '添加' })).toBeInTheDocument();
  });

  it('the header\'s add button opens the dialog, and a save sends the record and refreshes', async () => {
    const { kit, user } = await showView([]);
    await user.click(screen.getByRole('button', { name: '添加自定义服务' }));
    const dialog = await screen.findByRole('dialog');
    await user.click(within(dialog).getByLabelText('代理命令'));
    await user.paste(`ssh -p 2222 root@${proxyHost} -CNg -L 7860:127.0.0.1:7860`);
    await user.type(within(dialog).getByLabelText('ssh密码'), 'pw');
    await user.click(within(dialog).getByRole('button', { name: '添加' }));
    expect(kit.callsOf(Op.Add)[0].args[0]).toMatchObject({ id: '', port: 2222, password: 'pw', bindAddr: '127.0.0.1' });
    kit.rows = [record('new', { name: 'new one' })];
    await answer(kit, Op.Add, 'success');
    expect(rowOf('new one')).toBeInTheDocument();
  });

  type User = ReturnType<typeof userEvent.setup>;
  describe.each([
    { opened: 'for adding', open: (user: User) => user.click(screen.getByRole('button', { name: '添加自定义服务' })), save: '添加', rows: [record('a', { name: 'one' })] },
    { opened: 'from the empty list', open: (user: User) => user.click(screen.getByRole('button', { name: '添加自定服务' })), save: '添加', rows: [] },
    {
      opened: 'for editing',
      rows: [record('a', { name: 'one', password: 'stored secret' })],
      open: async (user: User) => user.click((await actionsOf(user, rowOf('one'))).getByRole('button', { name: '编辑自定义服务' })),
      save: '更新',
    },
  ])('the dialog opened $opened', ({ open, save, rows }) => {
    it.each([
      { way: 'its 关闭 button', close: (user: User) => user.click(screen.getByRole('button', { name: '关闭' })) },
      { way: 'the corner close button', close: (user: User) => user.click(screen.getByRole('button', { name: 'Close' })) },
      { way: 'Escape', close: (user: User) => user.keyboard('{Escape}') },
      { way: 'the backdrop', close: (user: User) => user.click(document.querySelector('[data-slot="wrapper"]')!) },
      { way: 'a save', close: (user: User) => user.click(screen.getByRole('button', { name: save })) },
    ])('closed by $way opens for adding with label, command and password empty', async ({ close }) => {
      const { user } = await showView(rows);
      await open(user);
      const dialog = await screen.findByRole('dialog');
      for (const [label, text] of [
        ['标签', 'typed label'],
        ['代理命令', `ssh -p 2222 root@${proxyHost} -CNg -L 7861:127.0.0.1:7860`],
        ['ssh密码', 'typed secret'],
      ]) {
        const field = within(dialog).getByLabelText(label);
        await user.clear(field);
        await user.click(field);
        await user.paste(text);
      }
      await close(user);
      await waitFor(() => expect(screen.queryByRole('dialog')).not.toBeInTheDocument());

      await user.click(screen.getByRole('button', { name: '添加自定义服务' }));
      const reopened = await screen.findByRole('dialog');
      expect(within(reopened).getByText('添加自定义服务')).toBeInTheDocument();
      expect(within(reopened).getByLabelText('标签')).toHaveValue('');
      expect(within(reopened).getByLabelText('代理命令')).toHaveValue('');
      expect(within(reopened).getByLabelText('ssh密码')).toHaveValue('');
    });
  });

  it('edit opens the dialog with the row\'s record, without isRunning; the row keeps its place', async () => {
    const rows = [record('a', { name: 'one' }), record('b', { name: 'two', isRunning: true, port: 2200, localPort: 8188, directPort: 8188 }), record('c', { name: 'three' })];
    const { kit, user } = await showView(rows);
    await user.click((await actionsOf(user, rowOf('two'))).getByRole('button', { name: '编辑自定义服务' }));
    const dialog = await screen.findByRole('dialog');
    expect(within(dialog).getByText('修改自定义服务')).toBeInTheDocument();
    expect(within(dialog).getByLabelText('标签')).toHaveValue('two');
    await user.clear(within(dialog).getByLabelText('标签'));
    await user.type(within(dialog).getByLabelText('标签'), 'renamed');
    await user.click(within(dialog).getByRole('button', { name: '更新' }));
    const sent = kit.callsOf(Op.Add)[0].args[0] as Record<string, unknown>;
    expect(sent).not.toHaveProperty('isRunning');
    expect(sent).toMatchObject({ id: 'b', name: 'renamed', port: 2200, localPort: 8188, created_at: 1767139200 });
    kit.rows = [rows[0], { ...rows[1], name: 'renamed' }, rows[2]];
    await answer(kit, Op.Add, 'success');
    expect(screen.getAllByRole('option').map((o) => o.textContent?.includes('renamed'))).toEqual([false, true, false]);
    expect(await actionNames(user, rowOf('renamed'))).toContain('停止服务');
  });

  it('shows a failed call in the error dialog; dismissed, the next error opens it again', async () => {
    const { kit, user } = await showView([record('a', { name: 'one' })]);
    await user.click((await actionsOf(user, rowOf('one'))).getByRole('button', { name: '启动服务' }));
    await answer(kit, Op.Start, 'dial tcp 127.0.0.1:22: connect: connection refused');
    const dialog = await screen.findByRole('dialog');
    expect(within(dialog).getByText('出错了')).toBeInTheDocument();
    expect(within(dialog).getByText('dial tcp 127.0.0.1:22: connect: connection refused')).toBeInTheDocument();
    await user.keyboard('{Escape}');
    await waitFor(() => expect(screen.queryByRole('dialog')).not.toBeInTheDocument());

    await user.click((await actionsOf(user, rowOf('one'))).getByRole('button', { name: '删除自定义服务' }));
    await answer(kit, Op.Delete, 'record not found');
    expect(await screen.findByText('record not found')).toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: 'Close' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).not.toBeInTheDocument());

    await user.click((await actionsOf(user, rowOf('one'))).getByRole('button', { name: '删除自定义服务' }));
    await answer(kit, Op.Delete, 'database is locked');
    expect(await screen.findByText('database is locked')).toBeInTheDocument();
    await user.click(document.querySelector('[data-slot="wrapper"]')!);
    await waitFor(() => expect(screen.queryByRole('dialog')).not.toBeInTheDocument());
  });
});

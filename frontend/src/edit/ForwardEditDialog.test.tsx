import { useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { model } from '../bridge/models';
import { proxyHost } from '../bridge/proxyHost';
import { ThemeRoot } from '../frame/ThemeRoot';
import { newDefaultForwardRecord } from '../forwards/defaultForwardRecord';
import { ForwardEditDialog } from './ForwardEditDialog';

const command = `ssh -p 2222 root@${proxyHost} -CNg -L 7861:127.0.0.1:7860`;
const stored = model.ForwardPort.createFrom({
  id: '5d0f6b8e-2c1a-4d3e-9f70-1a2b3c4d5e6f',
  port: 2200,
  password: 'secret',
  name: 'node editor',
  bindAddr: '127.0.0.1',
  localPort: 8188,
  directPort: 8188,
  created_at: 1767139200,
});

// Opens and closes the dialog the way the list view does.
function Harness({ onAction }: { onAction: (r: model.ForwardPort) => void }) {
  const [state, setState] = useState<{ open: boolean; data?: model.ForwardPort }>({ open: false });
  return (
    <ThemeRoot>
      <button onClick={() => setState({ open: true, data: newDefaultForwardRecord() })}>open add</button>
      <button onClick={() => setState({ open: true, data: model.ForwardPort.createFrom(stored) })}>open edit</button>
      <ForwardEditDialog
        open={state.open}
        data={state.data}
        onAction={onAction}
        onClose={() => setState({ open: false, data: newDefaultForwardRecord() })}
      />
    </ThemeRoot>
  );
}

async function setup() {
  const user = userEvent.setup();
  const onAction = vi.fn();
  render(<Harness onAction={onAction} />);
  const open = async (which: 'add' | 'edit') => {
    await user.click(screen.getByRole('button', { name: `open ${which}` }));
    return screen.findByRole('dialog');
  };
  return { user, onAction, open };
}

const commandField = () => screen.getByLabelText('代理命令');
const passwordField = () => screen.getByLabelText('ssh密码');
const labelField = () => screen.getByLabelText('标签');

describe('ForwardEditDialog', () => {
  it('opens for adding with empty fields and both messages at once', async () => {
    const { open } = await setup();
    const dialog = await open('add');
    expect(within(dialog).getByText('添加自定义服务')).toBeInTheDocument();
    expect(within(dialog).getByRole('button', { name: '添加' })).toBeInTheDocument();
    expect(within(dialog).getByRole('button', { name: '关闭' })).toBeInTheDocument();
    expect(labelField()).toHaveValue('');
    expect(commandField()).toHaveValue('');
    expect(passwordField()).toHaveValue('');
    expect(passwordField()).toHaveAttribute('type', 'password');
    expect(commandField()).toHaveAttribute('placeholder', '请粘贴或输入代理命令');
    expect(passwordField()).toHaveAttribute('placeholder', '请输入 ssh 密码');
    expect(screen.getByText('请输入代理命令')).toBeInTheDocument();
    expect(screen.getByText('请输入ssh密码')).toBeInTheDocument();
    expect(commandField()).not.toHaveAttribute('aria-invalid', 'true');
    await waitFor(() => expect(labelField()).toHaveFocus());
  });

  it('marks a command that does not match and clears the mark once it does', async () => {
    const { user, open } = await setup();
    await open('add');
    await user.click(commandField());
    await user.paste(`ssh -p 2222 root@other.host -CNg -L 7861:127.0.0.1:7860`);
    expect(screen.getByText('请输入正确的代理命令')).toBeInTheDocument();
    expect(commandField()).toHaveAttribute('aria-invalid', 'true');
    expect(screen.queryByText('请输入代理命令')).not.toBeInTheDocument();

    await user.clear(commandField());
    await user.paste(command);
    expect(screen.queryByText('请输入正确的代理命令')).not.toBeInTheDocument();
    expect(screen.queryByText('请输入代理命令')).not.toBeInTheDocument();
    expect(commandField()).not.toHaveAttribute('aria-invalid', 'true');

    await user.type(passwordField(), 'pw');
    expect(screen.queryByText('请输入ssh密码')).not.toBeInTheDocument();
    expect(passwordField()).not.toHaveAttribute('aria-invalid', 'true');
  });

  it.each(['', 'ssh root@other.host -CNg -L 1:127.0.0.1:1'])('keeps its input and sends nothing for the command %j', async (text) => {
    const { user, open, onAction } = await setup();
    await open('add');
    await user.type(labelField(), 'webui');
    if (text) {
      await user.click(commandField());
      await user.paste(text);
    }
    await user.click(screen.getByRole('button', { name: '添加' }));
    expect(onAction).not.toHaveBeenCalled();
    expect(screen.getByRole('dialog')).toBeInTheDocument();
    expect(labelField()).toHaveValue('webui');
  });

  it('hands a new record over and closes; the next opening starts empty', async () => {
    const { user, open, onAction } = await setup();
    await open('add');
    await user.type(labelField(), 'webui');
    await user.click(commandField());
    await user.paste(command);
    await user.click(screen.getByRole('button', { name: '添加' }));
    expect(onAction).toHaveBeenCalledTimes(1);
    expect(JSON.parse(JSON.stringify(onAction.mock.calls[0][0]))).toEqual({
      id: '',
      port: 2222,
      password: '',
      name: 'webui',
      bindAddr: '127.0.0.1',
      localPort: 7861,
      directPort: 7860,
    });
    await waitFor(() => expect(screen.queryByRole('dialog')).not.toBeInTheDocument());

    await open('add');
    expect(labelField()).toHaveValue('');
    expect(commandField()).toHaveValue('');
  });

  it('opens for editing with the stored values and the rebuilt command', async () => {
    const { user, open, onAction } = await setup();
    const dialog = await open('edit');
    expect(within(dialog).getByText('修改自定义服务')).toBeInTheDocument();
    expect(labelField()).toHaveValue('node editor');
    expect(commandField()).toHaveValue(`ssh -p 2200 root@${proxyHost} -CNg -L 8188:127.0.0.1:8188`);
    expect(passwordField()).toHaveValue('secret');
    expect(screen.queryByText('请输入代理命令')).not.toBeInTheDocument();
    expect(screen.queryByText('请输入ssh密码')).not.toBeInTheDocument();

    await user.click(within(dialog).getByRole('button', { name: '更新' }));
    expect({ ...onAction.mock.calls[0][0] }).toEqual({ ...stored });
  });

  it.each([
    { way: 'its 关闭 button', close: async (user: ReturnType<typeof userEvent.setup>) => user.click(screen.getByRole('button', { name: '关闭' })) },
    { way: 'the corner close button', close: async (user: ReturnType<typeof userEvent.setup>) => user.click(screen.getByRole('button', { name: 'Close' })) },
    { way: 'Escape', close: async (user: ReturnType<typeof userEvent.setup>) => user.keyboard('{Escape}') },
    {
      way: 'a click on the backdrop',
      close: async (user: ReturnType<typeof userEvent.setup>) => {
        const wrapper = document.querySelector('[data-slot="wrapper"]')!;
        await user.click(wrapper);
      },
    },
  ])('closes by $way, drops the input and sends nothing', async ({ close }) => {
    const { user, open, onAction } = await setup();
    await open('edit');
    await user.clear(labelField());
    await user.type(labelField(), 'changed');
    await close(user);
    await waitFor(() => expect(screen.queryByRole('dialog')).not.toBeInTheDocument());
    expect(onAction).not.toHaveBeenCalled();

    const dialog = await open('add');
    expect(within(dialog).getByText('添加自定义服务')).toBeInTheDocument();
    expect(labelField()).toHaveValue('');
    expect(commandField()).toHaveValue('');
    expect(passwordField()).toHaveValue('');
  });

  it('works without onAction and onClose', async () => {
    const user = userEvent.setup();
    render(
      <ThemeRoot>
        <ForwardEditDialog open data={newDefaultForwardRecord()} />
      </ThemeRoot>,
    );
    await user.click(commandField());
    await user.paste(command);
    await user.click(screen.getByRole('button', { name: '添加' }));
    await user.click(screen.getByRole('button', { name: '关闭' }));
    expect(screen.getByRole('dialog')).toBeInTheDocument();
  });
});

import { useState, type ComponentType, type SVGProps } from 'react';
import { Button, Tooltip } from '@nextui-org/react';
import { ComputerDesktopIcon, PencilIcon, PowerIcon, Square2StackIcon, XMarkIcon } from '@heroicons/react/24/outline';
import type { ForwardRow } from './listState';
import { StatusIconBox } from './StatusIconBox';

export interface RowActions {
  onStart(id: string): void;
  onStop(id: string): void;
  onCopy(row: ForwardRow): void;
  onOpen(row: ForwardRow): void;
  onEdit(row: ForwardRow): void;
  onDelete(id: string): void;
}

function RowAction({
  tip,
  icon: Icon,
  hoverColour,
  onPress,
}: {
  tip: string;
  icon: ComponentType<SVGProps<SVGSVGElement>>;
  hoverColour: string;
  onPress: () => void;
}) {
  return (
    <Tooltip content={tip}>
      <Button isIconOnly size="sm" aria-label={tip} className="group/action" onPress={onPress}>
        <Icon className={`h-4 w-4 text-default-600 ${hoverColour}`} aria-hidden="true" />
      </Button>
    </Tooltip>
  );
}

// One service: its state, its two lines and, while the pointer is over it, its actions.
// The row carries the option's own padding so that the hover area is the whole option.
// Hover is tracked with over/out events: React's enter/leave handlers never fired inside list
// box items.
export function ForwardRowContent({ row, actions }: { row: ForwardRow; actions: RowActions }) {
  const [hovered, setHovered] = useState(false);
  const { detail, starting } = row;
  const running = detail.isRunning === true;
  const busy = running || starting;
  return (
    <div
      className="flex w-full flex-row items-center gap-2 px-2 py-1.5"
      onMouseOver={() => setHovered(true)}
      onMouseOut={(e) => {
        if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setHovered(false);
      }}
    >
      <StatusIconBox running={running} starting={starting} />
      <div className="flex min-w-0 flex-1 flex-col">
        {/* whitespace-pre keeps the leading space, so a row without a name keeps its first line. */}
        <span className="overflow-hidden text-ellipsis whitespace-pre text-small font-normal">{` ${detail.name ?? ''}`}</span>
        <span className="text-tiny text-foreground-500">
          {/* A port the reply leaves out is zero. */}
          {`:${detail.directPort ?? 0} => ${detail.bindAddr ?? ''}:${detail.localPort ?? 0}`}
        </span>
      </div>
      <div
        className="flex flex-none flex-row items-center gap-2"
        style={{ visibility: hovered ? 'visible' : 'hidden' }}
        data-testid="row-actions"
      >
        <RowAction
          tip={busy ? '停止服务' : '启动服务'}
          icon={PowerIcon}
          hoverColour="group-data-[hover=true]/action:text-primary"
          onPress={() => (busy ? actions.onStop(detail.id) : actions.onStart(detail.id))}
        />
        {running && (
          <RowAction
            tip="拷贝地址"
            icon={Square2StackIcon}
            hoverColour="group-data-[hover=true]/action:text-primary"
            onPress={() => actions.onCopy(row)}
          />
        )}
        {running && (
          <RowAction
            tip="浏览器打开"
            icon={ComputerDesktopIcon}
            hoverColour="group-data-[hover=true]/action:text-primary"
            onPress={() => actions.onOpen(row)}
          />
        )}
        <RowAction
          tip="编辑自定义服务"
          icon={PencilIcon}
          hoverColour="group-data-[hover=true]/action:text-success"
          onPress={() => actions.onEdit(row)}
        />
        <RowAction
          tip="删除自定义服务"
          icon={XMarkIcon}
          hoverColour="group-data-[hover=true]/action:text-red-500"
          onPress={() => actions.onDelete(detail.id)}
        />
      </div>
    </div>
  );
}

import type { CSSProperties } from 'react';
import { Button } from '@nextui-org/react';
import { MinusIcon, PlusIcon, XMarkIcon } from '@heroicons/react/24/outline';
import { Quit, WindowMinimise } from '../bridge/runtime';
import { appIconUrl } from '../frame/appIcon';

// The header is the frameless window's title bar: the kit moves the window from here.
const dragArea = { '--wails-draggable': 'drag', cursor: 'default' } as CSSProperties;

const windowButton = 'bg-transparent data-[hover=true]:bg-default/60';

export function ForwardHeader({ platform, onAdd }: { platform: string; onAdd: () => void }) {
  const darwin = platform === 'darwin';
  return (
    <header className="flex h-16 w-full select-none flex-row items-center p-2" style={dragArea}>
      {darwin && <div className="w-20 flex-none" data-testid="darwin-spacer" />}
      <div className="flex flex-1 flex-row items-center">
        <img src={appIconUrl} width={24} height={24} className="h-6 w-6" alt="" />
        <span className="ml-2">Corvane 小助手</span>
      </div>
      <div className="flex h-8 flex-none flex-row items-center gap-4">
        <Button isIconOnly size="sm" title="添加自定义服务" aria-label="添加自定义服务" onPress={onAdd}>
          <PlusIcon className="h-4 w-4" aria-hidden="true" />
        </Button>
        {!darwin && (
          <>
            <Button isIconOnly size="sm" className={windowButton} title="最小化" aria-label="最小化" onPress={WindowMinimise}>
              <MinusIcon className="h-4 w-4" aria-hidden="true" />
            </Button>
            <Button isIconOnly size="sm" className={windowButton} title="关闭" aria-label="关闭" onPress={Quit}>
              <XMarkIcon className="h-4 w-4" aria-hidden="true" />
            </Button>
          </>
        )}
      </div>
    </header>
  );
}
